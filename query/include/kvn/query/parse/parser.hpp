#pragma once

#include "kvn/query/language/statement.hpp"
#include "kvn/timespec.hpp"
#include "kvn/util/error_category.hpp"

#include <cstdint>
#include <string_view>

namespace kvn::query {

// How deeply query text may nest, and how deep the trees it parses into may be. Past either, the
// text is a malformed query (code 1 of the query category).
//
// Nesting counts parenthesised groups and prefix signs inside one another: each level costs the
// parser a few kilobytes of stack (tens under the sanitizers). Tree depth counts the operator nodes
// on the longest path from the top of a condition or select expression to a leaf: a chain of n
// comparisons joined by "or" is n nodes deep. It bounds the recursion of every walk over a parsed
// tree (folding, annotation, printing, splitting, evaluation, copies and destruction), each of
// which takes a few hundred bytes of stack per level.
inline constexpr std::uint32_t max_nesting_depth = 100;
inline constexpr std::uint32_t max_tree_depth = 4096;

// Parses a select statement into `statement` (a fresh one; it is filled) and, once the text has
// matched, replaces the where condition by its folded form and fills its dependency lists.
// Success; code 1 of the query category when the text does not match, when text is left over
// (the statement stays filled), or when the nesting cap is passed; code 4 of the query category
// for a match pattern that does not compile; code 12 of the generic category when memory runs out;
// an error code that folding or annotation throws, unchanged. The predefined time points
// (yesterday, today, tomorrow, now) are taken from the system's UTC clock at the call.
kvn::error_code parse_select_query(std::string_view text, select_statement & statement);

// The same with the current time given: the predefined time points derive from `now`.
kvn::error_code parse_select_query(std::string_view text, select_statement & statement, const kvn::timespec & now);

// Parses a find statement into `request` (emptied first). Success; code 22 of the generic category
// (invalid argument) with an empty request when the text does not match or text is left over;
// code 12 of the generic category with an empty request when memory runs out.
kvn::error_code parse_find_query(std::string_view text, find_request & request);

namespace detail {

// Work counters of one parse.
struct parse_statistics
{
    // Parenthesised groups whose content the parse started to read.
    std::size_t groups_entered = 0;
};

// The condition grammar alone over the whole text, neither folded nor annotated; the error codes of
// parse_select_query (code 1 also when text is left over).
kvn::error_code parse_condition(std::string_view text, conditional_expression & condition,
                                parse_statistics * statistics = nullptr);

// The select-expression grammar alone over the whole text; errors as parse_condition.
kvn::error_code parse_select_expressions(std::string_view text, std::list<expression> & expressions);

// A select statement as the grammar reads it, before the where condition is folded and annotated;
// errors as parse_select_query.
kvn::error_code parse_select_syntax(std::string_view text, select_statement & statement, const kvn::timespec & now);

} // namespace detail

} // namespace kvn::query
