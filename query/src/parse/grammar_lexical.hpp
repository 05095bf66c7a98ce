/*
 * Builds the Spirit Qi rules that read the lexemes and the time syntax of the query language.
 * lexical_rules turns quoted strings, identifiers and numbers into values, and time_rules turns
 * time points, durations and range lists into intervals. Semantic actions are phoenix function
 * objects that do their arithmetic through the kvn::time helpers. time_rules fixes yesterday,
 * today, tomorrow and now from the time given to its constructor. Rules keep references to other
 * rules, so neither rule set may be copied or moved once built.
 */
#pragma once

// The smallest pieces of the query language: identifiers, quoted strings, numbers, time points,
// durations and time ranges, with their symbol tables. Built for every statement parsed.

#include "grammar_support.hpp"

#include "kvn/query/language/describe.hpp"

#include <boost/phoenix/object/construct.hpp>
#include <boost/phoenix/operator.hpp>

namespace kvn::query::grammar {

// Reals never read nan or inf.
template <typename T>
struct finite_real_policies : qi::real_policies<T>
{
    // Refusing both spellings makes the real parser fail on them, so only digit-based reals are
    // read.
    template <typename It, typename Attribute>
    static bool parse_nan(It &, const It &, Attribute &)
    {
        return false;
    }
    template <typename It, typename Attribute>
    static bool parse_inf(It &, const It &, Attribute &)
    {
        return false;
    }
};

struct make_identifier_impl
{
    identifier operator()(std::string & name) const { return identifier(std::move(name)); }
};
inline const phx::function<make_identifier_impl> make_identifier;

struct date_impl
{
    kvn::timespec operator()(int year, int month, int day) const noexcept
    {
        return kvn::time::date_to_timespec(year, month, day);
    }
};
inline const phx::function<date_impl> date_point;

// A time of day or its parts added to a time point: hours, minutes and seconds are not checked.
struct add_seconds_impl
{
    // Accumulates, so the hour, minute and second parts of a time of day add up in the seconds
    // field.
    void operator()(kvn::timespec & t, std::int64_t seconds) const noexcept { t.tv_sec += seconds; }
};
inline const phx::function<add_seconds_impl> add_seconds;

struct set_nanoseconds_impl
{
    void operator()(kvn::timespec & t, std::int64_t nanoseconds) const noexcept { t.tv_nsec = nanoseconds; }
};
inline const phx::function<set_nanoseconds_impl> set_nanoseconds;

struct plus_time_of_day_impl
{
    // Adds field by field, with no carry from nanoseconds into seconds.
    kvn::timespec operator()(kvn::timespec date, const kvn::timespec & time_of_day) const noexcept
    {
        date.tv_sec += time_of_day.tv_sec;
        date.tv_nsec += time_of_day.tv_nsec;
        return date;
    }
};
inline const phx::function<plus_time_of_day_impl> plus_time_of_day;

struct duration_count_impl
{
    // Maker is a function pointer such as &make_years; the count may be negative or zero.
    template <typename Maker>
    kvn::time::duration operator()(Maker maker, std::int64_t count) const noexcept
    {
        return maker(count);
    }
};
inline const phx::function<duration_count_impl> duration_count;

struct add_duration_parts_impl
{
    // Adds up the parts of a duration such as "1y2mon" one at a time.
    void operator()(kvn::time::duration & sum, const kvn::time::duration & part) const noexcept { sum = sum + part; }
};
inline const phx::function<add_duration_parts_impl> add_duration_part;

struct scale_unit_impl
{
    kvn::time::duration operator()(std::int64_t count, const kvn::time::duration & unit) const noexcept
    {
        return kvn::time::scale_duration(count, unit);
    }
};
inline const phx::function<scale_unit_impl> scale_unit;

struct combine_impl
{
    kvn::time::duration operator()(const kvn::time::duration & date_part,
                                   const boost::optional<kvn::time::duration> & time_part) const noexcept
    {
        // Without a time part the date part is returned alone, so "2d" and "2d3h" take different
        // branches.
        return time_part ? kvn::time::combine_date_time(date_part, *time_part) : date_part;
    }
};
inline const phx::function<combine_impl> combine;

struct interval_minus_impl
{
    // For "t, -d" the interval runs from t minus d up to t.
    kvn::time::interval operator()(const kvn::timespec & t, const kvn::time::duration & d) const
    {
        return kvn::time::make_interval(kvn::time::subtract_duration(t, d), t);
    }
};
inline const phx::function<interval_minus_impl> interval_before;

struct interval_plus_impl
{
    // For "t, +d" the interval runs from t up to t plus d.
    kvn::time::interval operator()(const kvn::timespec & t, const kvn::time::duration & d) const
    {
        return kvn::time::make_interval(t, kvn::time::add_duration(t, d));
    }
};
inline const phx::function<interval_plus_impl> interval_after;

struct interval_between_impl
{
    kvn::time::interval operator()(const kvn::timespec & a, const kvn::timespec & b) const noexcept
    {
        // Endpoints are passed in the order they were written.
        return kvn::time::make_interval(a, b);
    }
};
inline const phx::function<interval_between_impl> interval_between;

struct push_interval_impl
{
    void operator()(kvn::time::interval_vector & intervals, const kvn::time::interval & one) const
    {
        intervals.push_back(one);
    }
};
inline const phx::function<push_interval_impl> push_interval;

struct normalize_impl
{
    // Applied only to the bracketed list form of ranges.
    void operator()(kvn::time::interval_vector & intervals) const { kvn::time::normalize_intervals(intervals); }
};
inline const phx::function<normalize_impl> normalize;

// Identifiers, quoted strings and numbers (lexemes: they skip white space before them only).
struct lexical_rules
{
    qi::rule<iterator, std::string()> quoted_string;
    qi::rule<iterator, identifier()> identifier_rule;
    qi::rule<iterator, identifier()> quoted_identifier;
    qi::rule<iterator> real_shape;
    qi::rule<iterator, double()> double_value;
    qi::rule<iterator, std::uint64_t()> uint64_value;

    lexical_rules()
    {
        using qi::_1;
        using qi::_val;
        using qi::lit;
        namespace standard = boost::spirit::standard;

        // Quotes have no escapes and must enclose at least one character; after the opening quote
        // the rest is expected, so '' or an unclosed quote throws.
        quoted_string = (lit('\'') > +(standard::char_ - '\'') > '\'') | (lit('"') > +(standard::char_ - '"') > '"');
        quoted_string.name("quoted string");

        // Letters, digits and punctuation, except the fifteen characters that make operators.
        identifier_rule = qi::as_string[+(ascii::graph - ascii::char_("(),+/*=<>!~&|^-"))][_val = make_identifier(_1)];
        identifier_rule.name("identifier");

        // A quoted name may hold characters a bare identifier cannot, such as the operator
        // characters.
        quoted_identifier = quoted_string[_val = make_identifier(_1)] | identifier_rule[assign(_val, _1)];
        quoted_identifier.name("quoted identifier");

        // A real needs a dot or an exponent, and a digit before or after the dot.
        real_shape = -ascii::char_("+-") >>
                     ((+ascii::digit >> (lit('.') | (ascii::char_("eE") >> -ascii::char_("+-") >> ascii::digit))) |
                      (lit('.') >> ascii::digit));
        // The lookahead consumes nothing: "42" fails real_shape and is left to uint64_value, while
        // "1.", ".5" and "3e2" pass.
        double_value = &real_shape >> qi::real_parser<double, finite_real_policies<double>>();
        double_value.name("real number");

        // Decimal, at least one digit, no cap on digit count; a value too large for 64 bits fails
        // to match.
        uint64_value = qi::uint_parser<std::uint64_t, 10, 1, -1>();
        uint64_value.name("unsigned integer");
    }
};

// Time points, durations and time ranges.
struct time_rules
{
    qi::symbols<char, kvn::timespec> predefined_points;
    qi::symbols<char, kvn::time::duration> duration_units;

    qi::rule<iterator, kvn::timespec()> date;
    qi::rule<iterator, kvn::timespec()> time_of_day;
    qi::rule<iterator, kvn::timespec()> time_point;

    qi::rule<iterator, std::int64_t()> factor;
    qi::rule<iterator, kvn::time::duration()> years, months, weeks, days, atomic_date, date_part;
    qi::rule<iterator, kvn::time::duration()> atomic_time, time_part, time_duration;

    qi::rule<iterator, kvn::time::interval(), qi::locals<kvn::timespec>, skipper> time_range_impl;
    qi::rule<iterator, kvn::time::interval(), skipper> time_range;
    qi::rule<iterator, kvn::time::interval_vector(), skipper> ranges_list;
    qi::rule<iterator, kvn::time::interval_vector(), skipper> time_ranges;

    explicit time_rules(const kvn::timespec & now)
    {
        using qi::_1;
        using qi::_2;
        using qi::_3;
        using qi::_a;
        using qi::_val;
        using qi::lit;
        using ascii::no_case;

        constexpr std::int64_t day_seconds = 86'400;
        // Rounds now down to the start of its day counted from the epoch; division truncates
        // toward zero, so a negative remainder steps back one more day: -1 gives 0 minus 86400 =
        // -86400, and 90000 gives 86400.
        const std::int64_t today = now.tv_sec / day_seconds * day_seconds - (now.tv_sec % day_seconds < 0 ? day_seconds : 0);
        // "now" drops the nanoseconds of the clock value.
        predefined_points.add("yesterday", kvn::timespec{today - day_seconds, 0})("today", kvn::timespec{today, 0})(
            "tomorrow", kvn::timespec{today + day_seconds, 0})("now", kvn::timespec{now.tv_sec, 0});

        kvn::time::duration hour, minute, second, millisecond, microsecond, nanosecond;
        hour.seconds = 3600;
        minute.seconds = 60;
        second.seconds = 1;
        millisecond.nanoseconds = 1'000'000;
        microsecond.nanoseconds = 1'000;
        nanosecond.nanoseconds = 1;
        // Time units are case-sensitive, unlike the date-part words, and each short and long
        // spelling maps to the same duration.
        duration_units.add("h", hour)("hour", hour)("min", minute)("minute", minute)("s", second)("second", second)(
            "ms", millisecond)("millisecond", millisecond)("us", microsecond)("microsecond", microsecond)(
            "ns", nanosecond)("nanosecond", nanosecond);

        // Years take exactly four digits; months, days, hours, minutes and seconds one or two;
        // fractions up to nine.
        const qi::uint_parser<int, 10, 4, 4> year4;
        const qi::uint_parser<int, 10, 1, 2> digits12;
        const qi::uint_parser<std::int64_t, 10, 1, 9> nanoseconds9;

        date = (year4 >> '-' >> digits12 >> '-' >> digits12)[_val = date_point(_1, _2, _3)];
        // eps resets the value to a zero timespec before the parts are added; seconds are optional
        // and a fraction can only follow seconds.
        time_of_day = qi::eps[_val = phx::construct<kvn::timespec>()] >>
                      digits12[add_seconds(_val, _1 * 3600)] >> ':' >> digits12[add_seconds(_val, _1 * 60)] >>
                      -(':' >> digits12[add_seconds(_val, _1)] >> -('.' >> nanoseconds9[set_nanoseconds(_val, _1)]));
        // Date with time is tried before the bare date, which would otherwise match and leave the
        // "T..." unparsed; a lone four-digit year means January 1 of that year.
        time_point = predefined_points[_val = _1] |
                     (date >> (lit('T') | 't') >> time_of_day >> -(lit('Z') | 'z'))[_val = plus_time_of_day(_1, _2)] |
                     date[_val = _1] | year4[_val = date_point(_1, 1, 1)];
        time_point.name("time point");

        // The count is optional and defaults to 1, so "day" is one day; it may carry a sign.
        factor = qi::long_long | qi::attr(std::int64_t{1});
        // Longer spellings come first, since "y" alone would take only the first letter of "years"
        // and leave "ears".
        years = (factor >> (no_case["years"] | no_case["year"] | no_case["y"]))[_val = duration_count(&kvn::time::make_years, _1)];
        months = (factor >> (no_case["months"] | no_case["month"] | no_case["mon"]))[_val = duration_count(&kvn::time::make_months, _1)];
        weeks = (factor >> (no_case["weeks"] | no_case["week"] | no_case["w"]))[_val = duration_count(&kvn::time::make_weeks, _1)];
        days = (factor >> (no_case["days"] | no_case["day"] | no_case["d"]))[_val = duration_count(&kvn::time::make_days, _1)];
        atomic_date = years | months | weeks | days;
        // One or more date parts summed in order, e.g. "1y2mon".
        date_part = qi::eps[_val = phx::construct<kvn::time::duration>()] >> +atomic_date[add_duration_part(_val, _1)];
        atomic_time = (factor >> duration_units)[_val = scale_unit(_1, _2)];
        time_part = qi::eps[_val = phx::construct<kvn::time::duration>()] >> +atomic_time[add_duration_part(_val, _1)];
        // A date part may be followed by time parts, as in "1d12h"; without date parts, time parts
        // alone form the duration.
        time_duration = (date_part >> -time_part)[_val = combine(_1, _2)] | time_part[_val = _1];
        time_duration.name("duration");

        // The first point is kept in the local _a; then "-" with a duration gives the span ending
        // at it, "+" the span starting at it, and another point the span between the two.
        time_range_impl = time_point[_a = _1] >> ',' >>
                          (('-' >> time_duration)[_val = interval_before(_a, _1)] |
                           ('+' >> time_duration)[_val = interval_after(_a, _1)] |
                           time_point[_val = interval_between(_a, _1)]);
        // After "range" the parenthesized body is expected, so "range" followed by anything else
        // throws.
        time_range = no_case["range"] > ('(' >> time_range_impl >> ')');
        time_range.name("time range");
        ranges_list = '[' >> (time_range[push_interval(_val, _1)] % ',') >> ']';
        // The list form is normalized after all ranges are pushed; a single range is pushed into
        // the attribute as is.
        time_ranges = ranges_list[(_val = _1, normalize(_val))] | time_range[push_interval(_val, _1)];
        time_ranges.name("time ranges");
    }
};

} // namespace kvn::query::grammar
