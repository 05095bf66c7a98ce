// Parsing select statements, with the folding and annotation of the where condition that the parse
// does: a typical statement, and where clauses of n comparisons joined by "or", whose cost should
// grow linearly in n.
#include "kvn/query/parse/parser.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// glibc gives the top of its heap back to the kernel whenever a large tree is freed and takes it
// again for the next one; on a virtual machine the page faults of that round trip outweigh the
// parse itself. Keeping the heap makes the figures show the parser's work.
const bool heap_kept = [] {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    return true;
}();

// The predefined time points come from this clock, so that every run parses the same thing.
const kvn::timespec fixed_now{1'500'000'000, 0};

// About 200 characters: aggregations and arithmetic, a table by name and one by find, a time range,
// a where condition with a comparison, a match and a constant part, grouping and a limit.
const std::string typical_statement =
    "select arithmetic_mean(temperature), max(pressure) - min(pressure) from 'boiler.7', "
    "find(tag='plant' and type=ts) in range(2017-01-01, +1mon) where temperature > 20.5 * 2 "
    "and status ~* 'ok.*' group by 1h limit 100";

// The where condition "x = 0 or x = 1 or ...": n comparisons, n nodes deep (so at most the tree
// depth cap of the parser).
std::string or_chain(std::int64_t comparisons, std::int64_t first = 0)
{
    std::string text = "x = " + std::to_string(first);
    for (std::int64_t i = 1; i < comparisons; ++i)
    {
        text += " or x = ";
        text += std::to_string(first + i);
    }
    return text;
}

// Parses the text once per iteration; an item is one comparison (or one statement).
void parse_statement(benchmark::State & state, const std::string & text, std::int64_t comparisons)
{
    for (auto _ : state)
    {
        kvn::query::select_statement statement;
        if (kvn::query::parse_select_query(text, statement, fixed_now))
        {
            state.SkipWithError("the statement did not parse");
            break;
        }
        benchmark::DoNotOptimize(statement);
    }
    state.SetComplexityN(comparisons);
    state.SetItemsProcessed(state.iterations() * comparisons);
}

// One statement per item.
void parse_typical_select(benchmark::State & state)
{
    parse_statement(state, typical_statement, 1);
    state.counters["characters"] = static_cast<double>(typical_statement.size());
}
BENCHMARK(parse_typical_select)->Unit(benchmark::kMicrosecond);

void parse_or_chain(benchmark::State & state)
{
    const auto comparisons = static_cast<std::int64_t>(state.range(0));
    parse_statement(state, "select x from t in range(2017, +1d) where " + or_chain(comparisons), comparisons);
}
BENCHMARK(parse_or_chain)
    ->RangeMultiplier(4)
    ->Range(16, kvn::query::max_tree_depth)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

// n comparisons joined by "or" in parenthesised groups of 100, themselves joined by "or": up to
// ten thousand and more comparisons in a tree a few hundred nodes deep.
void parse_grouped_or(benchmark::State & state)
{
    constexpr std::int64_t group = 100;
    const auto comparisons = static_cast<std::int64_t>(state.range(0));
    std::string text = "select x from t in range(2017, +1d) where ";
    for (std::int64_t first = 0; first < comparisons; first += group)
    {
        if (first != 0) text += " or ";
        text += '(';
        text += or_chain(std::min(group, comparisons - first), first);
        text += ')';
    }
    parse_statement(state, text, comparisons);
}
BENCHMARK(parse_grouped_or)->RangeMultiplier(10)->Range(100, 10'000)->Unit(benchmark::kMicrosecond)->Complexity();

} // namespace
