#pragma once

// The id rules shared by the id parser and the reserved-alias parsers. Private to the wire library.

#include "kvn/id.hpp"

#include <boost/phoenix/bind/bind_function.hpp>
#include <boost/phoenix/core.hpp>
#include <boost/phoenix/object/construct.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/spirit/include/qi.hpp>

#include <cstdint>

namespace kvn::detail {

namespace qi = boost::spirit::qi;

inline id id_from_words(std::uint64_t w3, std::uint64_t w2, std::uint64_t w1, std::uint64_t w0) noexcept
{
    return id{w0, w1, w2, w3};
}

// One or more digits; a value above 64 bits fails the parser rather than wrapping.
using hex_word_parser = qi::uint_parser<std::uint64_t, 16, 1, -1>;
using dec_word_parser = qi::uint_parser<std::uint64_t, 10, 1, -1>;

// The printed form: four hexadecimal words, most significant first, separated by single '-'.
template <typename Iterator>
void define_exact_id_rule(qi::rule<Iterator, id()> & rule)
{
    using qi::_1;
    using qi::_2;
    using qi::_3;
    using qi::_4;
    using qi::_val;
    const hex_word_parser hex_word;
    rule = (hex_word >> '-' >> hex_word >> '-' >> hex_word >> '-' >> hex_word)
        [_val = boost::phoenix::bind(&id_from_words, _1, _2, _3, _4)];
    rule.name("exact");
}

} // namespace kvn::detail
