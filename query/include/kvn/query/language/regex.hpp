#pragma once

#include "kvn/util/error_category.hpp"

#include <boost/regex.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace kvn::query {

// A regular-expression literal: the right operand of the four match operators.
//
// The compiled automaton is shared by every copy of the literal (it is immutable once compiled),
// so copying never compiles again. It is a Boost.Regex automaton: its matcher keeps its
// backtracking state on the heap, under a memory and a complexity bound, and reports a match that
// exceeds them with an exception, so that no subject or pattern can exhaust the thread's stack.
struct regex
{
    // 1 for the literals of match and no_match (case-sensitive), 0 for those of insensitive_match
    // and no_insensitive_match.
    std::uint8_t case_sensitive{0};
    std::string pattern;
    // Empty until compile() succeeded; a default literal matches nothing.
    std::shared_ptr<const boost::regex> compiled;

    regex() = default;
    regex(std::uint8_t case_sensitive_flag, std::string pattern_text)
        : case_sensitive(case_sensitive_flag), pattern(std::move(pattern_text))
    {
    }

    // Compiles `pattern` with the POSIX extended grammar, case-insensitively when `case_sensitive`
    // is 0. Success, or code 4 of the query category ("the regular expression is invalid") when the
    // pattern is not a valid expression, `compiled` then staying empty. Running out of memory
    // throws std::bad_alloc and changes nothing.
    kvn::error_code compile();

    // Flag and pattern; the compiled automaton follows from them.
    friend bool operator==(const regex & a, const regex & b) noexcept
    {
        return a.case_sensitive == b.case_sensitive && a.pattern == b.pattern;
    }
};

// Whether the whole subject matches the literal's compiled automaton, from its first byte to its
// last; a literal with no compiled automaton matches nothing. A match that exceeds the matcher's
// memory or complexity bound throws std::runtime_error.
bool regex_full_match(const regex & literal, const std::string & subject);

} // namespace kvn::query
