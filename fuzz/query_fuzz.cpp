// Select and find statements on any text: the select parse (which folds and annotates the where
// condition) and the find parse end with one of their codes and never crash, hang or recurse past
// the nesting caps; what they hand back keeps its invariants.

#include "fuzz_check.hpp"
#include "kvn/query/language/describe.hpp"
#include "kvn/query/parse/parser.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

using namespace kvn::query;

// Every operator node's list is sorted by name without repeats, and holds exactly the names of
// the identifiers below it: checked for the top node against a walk that collects them.
void collect_names(const conditional_expression & condition, std::vector<std::string> & names)
{
    std::visit(
        [&names](const auto & value) {
            using value_type = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<value_type, identifier>)
                names.push_back(value.name);
            else if constexpr (requires { value->operand; })
                collect_names(value->operand, names);
            else if constexpr (requires { value->lhs; })
            {
                collect_names(value->lhs, names);
                collect_names(value->rhs, names);
            }
        },
        condition);
}

const dependency_list * top_dependencies(const conditional_expression & condition)
{
    return std::visit(
        [](const auto & value) -> const dependency_list * {
            if constexpr (requires { value->dependencies; })
                return &value->dependencies;
            else
                return nullptr;
        },
        condition);
}

void check_select(std::string_view text)
{
    // A fixed clock keeps a run repeatable.
    static const kvn::timespec now{1'500'000'000, 0};
    select_statement statement;
    const kvn::error_code result = parse_select_query(text, statement, now);
    const bool known = !result || result == kvn::error_code(1, query_category()) ||
                       result == kvn::error_code(4, query_category()) || result == kvn::make_generic_error(12);
    KVN_FUZZ_CHECK(known);
    if (result) return;

    KVN_FUZZ_CHECK(!statement.expressions.empty());
    KVN_FUZZ_CHECK(!statement.tables.empty());
    KVN_FUZZ_CHECK(!statement.ranges.empty());
    for (const auto & range : statement.ranges) KVN_FUZZ_CHECK(!(range.end < range.begin));
    KVN_FUZZ_CHECK(depth_of(statement.where) <= max_tree_depth);
    for (const expression & e : statement.expressions) KVN_FUZZ_CHECK(depth_of(e) <= max_tree_depth);

    if (const dependency_list * list = top_dependencies(statement.where))
    {
        std::vector<std::string> names;
        collect_names(statement.where, names);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        KVN_FUZZ_CHECK(list->size() == names.size());
        auto name = names.begin();
        for (const identifier & i : *list) KVN_FUZZ_CHECK(i.name == *name++ && i.id == identifier(i.name).id);
    }
    (void)describe(statement.where);
}

void check_find(std::string_view text)
{
    find_request request;
    const kvn::error_code result = parse_find_query(text, request);
    if (!result)
    {
        KVN_FUZZ_CHECK(!request.terms.empty());
        return;
    }
    KVN_FUZZ_CHECK(result == kvn::make_generic_error(22) || result == kvn::make_generic_error(12));
    KVN_FUZZ_CHECK(request.terms.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    check_select(text);
    check_find(text);
    return 0;
}
