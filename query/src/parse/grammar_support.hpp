#pragma once

// What the query grammars share: the iterator and skipper, the state of one parse (nesting and
// failed parenthesised groups), and the semantic actions that build trees.

#include "kvn/query/parse/parser.hpp"
#include "kvn/query/language/statement.hpp"
#include "kvn/query/language/duration.hpp"

#include <boost/phoenix/core.hpp>
#include <boost/phoenix/function.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/spirit/include/qi.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kvn::query::grammar {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;
namespace phx = boost::phoenix;

using iterator = const char *;
using skipper = ascii::space_type;

// Query text that nests past max_nesting_depth, or a tree deeper than max_tree_depth: a malformed
// query.
class nesting_too_deep : public std::runtime_error
{
public:
    nesting_too_deep() : std::runtime_error("the query nests too deeply") {}
};

// The state of one parse. Recursion of the parse itself goes through parenthesised groups and
// prefix signs, which count on entry against max_nesting_depth; trees grow through the nodes the
// actions build, whose depth is checked against max_tree_depth before each node is built.
//
// A parenthesised group that failed once at a position fails there again (the grammar is free of
// context), so the position is remembered and the group is not parsed again: the alternatives of
// "not" would otherwise parse the same group twice per level ("not-(not-(..." doubles the work at
// every level).
class parse_state
{
public:
    parse_state(iterator first, iterator last) : _first(first), _last(last) {}

    void enter()
    {
        if (_nesting >= max_nesting_depth) throw nesting_too_deep();
        ++_nesting;
    }

    void leave() noexcept { --_nesting; }

    void check_depth(std::uint32_t depth) const
    {
        if (depth > max_tree_depth) throw nesting_too_deep();
    }

    void count_group() noexcept
    {
        if (_statistics != nullptr) ++_statistics->groups_entered;
    }

    void keep_statistics(detail::parse_statistics * statistics) noexcept { _statistics = statistics; }

    bool opens_group(iterator at) const noexcept { return at != _last && *at == '('; }

    bool group_failed_at(iterator at) const noexcept
    {
        const auto offset = static_cast<std::size_t>(at - _first);
        return offset < _failed_groups.size() && _failed_groups[offset];
    }

    void record_group_failure(iterator at)
    {
        if (_failed_groups.empty()) _failed_groups.resize(static_cast<std::size_t>(_last - _first) + 1, false);
        _failed_groups[static_cast<std::size_t>(at - _first)] = true;
    }

private:
    iterator _first;
    iterator _last;
    std::uint32_t _nesting = 0;
    std::vector<bool> _failed_groups;
    detail::parse_statistics * _statistics = nullptr;
};

// ---- semantic actions -------------------------------------------------------------------------

// target = value, moved: a parsed subtree is handed up, never copied.
struct assign_impl
{
    template <typename Target, typename Value>
    void operator()(Target & target, Value & value) const
    {
        target = std::move(value);
    }
};
inline const phx::function<assign_impl> assign;

// v := Op(v, r) for a tree type (conditions or select expressions), checking the new depth.
template <typename Op>
struct build_binary_impl
{
    parse_state * state;

    // The depth is checked before the operands move, so that a refused node leaves them whole.
    void operator()(conditional_expression & value, conditional_expression & right) const
    {
        state->check_depth(std::max(depth_of(value), depth_of(right)) + 1);
        value = make_binary<Op>(std::move(value), std::move(right));
    }

    void operator()(expression & value, expression & right) const
    {
        state->check_depth(std::max(depth_of(value), depth_of(right)) + 1);
        value = make_binary_expression<Op>(std::move(value), std::move(right));
    }
};

// v := Op(r) for a unary operator.
template <typename Op>
struct build_unary_impl
{
    parse_state * state;

    void operator()(conditional_expression & value, conditional_expression & operand) const
    {
        state->check_depth(depth_of(operand) + 1);
        value = make_unary<Op>(std::move(operand));
    }

    void operator()(expression & value, expression & operand) const
    {
        static_assert(std::is_same_v<Op, negation>);
        state->check_depth(depth_of(operand) + 1);
        value = make_negation_expression(std::move(operand));
    }
};

// Entering and leaving a level of nesting: a prefix sign.
struct enter_impl
{
    parse_state * state;
    void operator()() const { state->enter(); }
};

struct leave_impl
{
    parse_state * state;
    void operator()() const noexcept { state->leave(); }
};

// Entering a parenthesised group at the position after white space: refused (pass = false) when
// the text there is not "(" or when a group already failed there.
struct enter_group_impl
{
    parse_state * state;

    void operator()(const boost::iterator_range<iterator> & here, bool & pass, iterator & at) const
    {
        at = here.begin();
        if (!state->opens_group(at) || state->group_failed_at(at))
        {
            pass = false;
            return;
        }
        state->enter();
        state->count_group();
    }
};

struct group_failed_impl
{
    parse_state * state;

    void operator()(iterator at) const
    {
        state->leave();
        state->record_group_failure(at);
    }
};

} // namespace kvn::query::grammar
