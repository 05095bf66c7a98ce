/*
 * Option parsing rules for boost::program_options, found by the library for each value type: a log
 * level by name, a positive count of seconds, a path and a TCP endpoint. Each reads a single
 * occurrence with a single text, and bad text raises validation_error. Also writes a count with a
 * binary or decimal unit prefix.
 */
#include "kvn/util/options.hpp"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/spirit/include/karma_generate.hpp>
#include <boost/spirit/include/karma_real.hpp>

#include <array>
#include <iterator>
#include <limits>

namespace {

namespace po = boost::program_options;

// The option library's checks: a single occurrence holding a single text.
const std::string & single_text(const boost::any & v, const std::vector<std::string> & values)
{
    po::validators::check_first_occurrence(v);
    return po::validators::get_single_string(values);
}

[[noreturn]] void invalid_value()
{
    throw po::validation_error(po::validation_error::invalid_option_value);
}

} // namespace

namespace kvn::log {

void validate(boost::any & v, const std::vector<std::string> & values, level *, int)
{
    const std::string & text = single_text(v, values);
    // Each level from the lowest up to panic is tried by its name; text matching none is refused.
    for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(level::panic); ++i)
    {
        const auto candidate = static_cast<level>(i);
        if (text == level_name(candidate))
        {
            v = boost::any(candidate);
            return;
        }
    }
    invalid_value();
}

} // namespace kvn::log

namespace boost {

void validate(boost::any & v, const std::vector<std::string> & values, std::chrono::seconds *, int)
{
    const std::string & text = single_text(v, values);
    if (text.empty()) invalid_value();
    std::uint64_t count = 0;
    for (const char c : text)
    {
        // Only plain digits are taken: a sign, space or unit suffix is refused.
        if (c < '0' || c > '9') invalid_value();
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Refuses before multiplying if the result would wrap: with digit 5, any count above (max
        // - 5) / 10 would pass max.
        if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) invalid_value();
        count = count * 10 + digit;
    }
    // The duration keeps a signed count; a count it cannot hold is refused like any bad text.
    if (count == 0 || count > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max()))
    {
        invalid_value();
    }
    v = boost::any(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(count)));
}

} // namespace boost

namespace boost::filesystem {

void validate(boost::any & v, const std::vector<std::string> & values, path *, int)
{
    v = boost::any(path(single_text(v, values)));
}

} // namespace boost::filesystem

namespace boost::asio::ip {

void validate(boost::any & v, const std::vector<std::string> & values, tcp::endpoint *, int)
{
    const std::string & text = single_text(v, values);
    tcp::endpoint ep;
    // A true result from parse_endpoint means the text did not parse.
    if (kvn::network::parse_endpoint(text, ep)) invalid_value();
    v = boost::any(ep);
}

} // namespace boost::asio::ip

namespace kvn::util {

namespace {

constexpr std::size_t max_suffix_length = 25;
constexpr std::array<std::string_view, 9> unit_prefixes{" ", " Ki", " Mi", " Gi", " Ti", " Pi", " Ei", " Zi", " Yi"};

} // namespace

std::string format_with_unit_prefix(std::uint64_t value, std::string_view suffix, double base)
{
    // A suffix longer than 25 characters gives an empty string.
    if (suffix.size() > max_suffix_length) return {};

    auto v = static_cast<double>(value);
    std::size_t divisions = 0;
    // Divides until below base or at the largest prefix: 1536 with base 1024 becomes 1.5 with "
    // Ki". The first prefix, a space, only separates number and suffix.
    while (v >= base && divisions < unit_prefixes.size() - 1)
    {
        v /= base;
        ++divisions;
    }

    std::string text;
    boost::spirit::karma::generate(std::back_inserter(text), boost::spirit::karma::double_, v);
    text += unit_prefixes[divisions];
    text += suffix;
    return text;
}

} // namespace kvn::util
