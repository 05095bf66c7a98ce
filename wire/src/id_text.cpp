/*
 * Turns ids into text and back. format_id writes the four words most significant first, joined by
 * '-', and both id_to_string and operator<< print through it into a stack buffer of
 * id_text_capacity. parse_id takes the whole text as one of three forms: "random", which yields a
 * default id; "i/n", which goes through positional_id; or the exact printed form. Text that
 * matches none of them, or has anything left after a form, is refused with an invalid-argument
 * code.
 */
#include "kvn/id_text.hpp"

#include "id_grammar.hpp"

#include "kvn/util/hex.hpp"

#include <ostream>

namespace kvn {

namespace {

using text_iterator = std::string_view::const_iterator;

struct id_parser : boost::spirit::qi::grammar<text_iterator, id()>
{
    id_parser() : id_parser::base_type(start, "kvn id parser")
    {
        namespace qi = boost::spirit::qi;
        namespace phx = boost::phoenix;
        using qi::_1;
        using qi::_2;
        using qi::_val;

        const detail::dec_word_parser dec_word;

        random = qi::lit("random")[_val = phx::construct<id>()];
        random.name("random");

        positional = (dec_word >> '/' >> dec_word)[_val = phx::bind(&positional_id, _1, _2)];
        positional.name("positional");

        detail::define_exact_id_rule(exact);

        // A sequence, not an expectation: text after a form is a refusal, reported as a code.
        start = (random | positional | exact) >> qi::eoi;
    }

    boost::spirit::qi::rule<text_iterator, id()> random;
    boost::spirit::qi::rule<text_iterator, id()> positional;
    boost::spirit::qi::rule<text_iterator, id()> exact;
    boost::spirit::qi::rule<text_iterator, id()> start;
};

} // namespace

std::size_t format_id(const id & value, char (&out)[id_text_capacity]) noexcept
{
    using kvn::util::format_hex;
    std::size_t n = format_hex(out, value.w3);
    out[n++] = '-';
    n += format_hex(out + n, value.w2);
    out[n++] = '-';
    n += format_hex(out + n, value.w1);
    out[n++] = '-';
    n += format_hex(out + n, value.w0);
    return n;
}

std::string id_to_string(const id & value)
{
    char text[id_text_capacity];
    return std::string(text, format_id(value, text));
}

std::ostream & operator<<(std::ostream & os, const id & value)
{
    char text[id_text_capacity];
    return os.write(text, static_cast<std::streamsize>(format_id(value, text)));
}

id positional_id(std::uint64_t i, std::uint64_t n) noexcept
{
    // A zero, or an index past the count, gives the default id rather than a position.
    if (i == 0 || n == 0 || i > n) return id{};

    // floor((i - 1) * 2^32 / n) is below 2^32 because i <= n; the 128-bit product keeps it exact
    // for every i, where shifting i left by 32 in 64 bits would wrap from 2^32 on.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(i - 1) << 32;
    const auto fraction = static_cast<std::uint64_t>(scaled / n);
    // The fraction goes into the top half of w3, with w0 set to 1; for example, i = 2 and n = 4
    // give 2^32 / 4 = 2^30, so w3 = 2^62.
    return id{1, 0, 0, fraction << 32};
}

error_code parse_id(std::string_view text, id & out)
{
    // The grammar is built once, on the first call, and is then only read by later parses.
    static const id_parser parser;

    // The result is parsed into a local, so `out` is changed only when the parse succeeds.
    id parsed;
    auto first = text.begin();
    if (!boost::spirit::qi::parse(first, text.end(), parser, parsed))
    {
        return make_generic_error(static_cast<int>(boost::system::errc::invalid_argument));
    }
    out = parsed;
    return {};
}

} // namespace kvn
