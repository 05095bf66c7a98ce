#include "kvn/www/routes/json_reply.hpp"

#include "kvn/json/document.hpp"
#include "kvn/query/execution/column_kernels.hpp"
#include "kvn/sys/memory.hpp"
#include "kvn/time/clock.hpp"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/writer.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace kvn::www {

namespace {

using rapidjson::Value;
using allocator = rapidjson::Document::AllocatorType;

Value text_value(const char * data, std::size_t size, allocator & a)
{
    // A null text with a size would be read from nowhere: it prints as empty.
    if (data == nullptr) return Value(rapidjson::kStringType);
    return Value(data, static_cast<rapidjson::SizeType>(size), a);
}

Value text_value(const std::string & text, allocator & a)
{
    return text_value(text.data(), text.size(), a);
}

// RapidJSON counts string lengths in 32 bits.
void check_length(std::size_t size)
{
    if (size > std::numeric_limits<rapidjson::SizeType>::max()) throw std::length_error("JSON string too long");
}

// The query document is streamed, straight into the string the reply keeps: a result of a million
// rows would otherwise be built as a tree of values first, at several allocations a row, and its
// text copied once more out of the writer's buffer. The string is reserved for the whole document
// up front and only appended to, a run of characters at a time from a small buffer that stays in
// the cache: its memory is written once, never filled before and never copied to grow.
class string_output
{
public:
    using Ch = char;

    // `charge`, when given, grows with the text as it is written (and refuses it past its budget).
    string_output(std::size_t expected, kvn::sys::memory_charge * charge)
        : _run(std::make_unique_for_overwrite<char[]>(run_bytes)), _charge(charge)
    {
        _text.reserve(expected);
        kvn::sys::advise_huge_pages(_text.data(), _text.capacity());
        _next = _run.get();
        _end = _next + run_bytes;
    }

    // Room for n more characters.
    void reserve_room(std::size_t n)
    {
        if (static_cast<std::size_t>(_end - _next) < n) make_room(n);
    }
    void put_unsafe(char c) noexcept { *_next++ = c; }
    void Put(char c)
    {
        reserve_room(1);
        put_unsafe(c);
    }
    void Flush() noexcept {}

    std::string take()
    {
        spill();
        return std::move(_text);
    }

private:
    static constexpr std::size_t run_bytes = 16384;
    static constexpr std::size_t charge_step = std::size_t{1} << 20;

    void spill()
    {
        const auto run = static_cast<std::size_t>(_next - _run.get());
        // Counted before it is written, a step at a time: what the budget refuses is never touched.
        if (_charge != nullptr && _text.size() + run > _charge->bytes())
            _charge->resize((_text.size() + run + charge_step - 1) / charge_step * charge_step);
        _text.append(_run.get(), run);
        _next = _run.get();
    }

    // A run longer than the buffer (a long text, escaped) gets a buffer of its own size.
    void make_room(std::size_t n)
    {
        spill();
        const auto size = static_cast<std::size_t>(_end - _next);
        if (size >= n) return;
        _run = std::make_unique_for_overwrite<char[]>(n);
        _next = _run.get();
        _end = _next + n;
    }

    std::string _text;
    std::unique_ptr<char[]> _run;
    char * _next{nullptr};
    char * _end{nullptr};
    kvn::sys::memory_charge * _charge;
};

// The writer reserves before it writes a run of characters; found by argument-dependent lookup.
inline void PutReserve(string_output & out, std::size_t count) { out.reserve_room(count); }
inline void PutUnsafe(string_output & out, char c) noexcept { out.put_unsafe(c); }

using json_writer = rapidjson::Writer<string_output>;

// The reservation of a document goes no further.
constexpr std::uint64_t most_reserved = std::uint64_t{1} << 30;

void write_text(json_writer & w, const char * data, std::size_t size)
{
    check_length(size);
    // A null text with a size would be read from nowhere: it prints as empty.
    if (data == nullptr) size = 0;
    w.String(data == nullptr ? "" : data, static_cast<rapidjson::SizeType>(size));
}

// ISO 8601 text with milliseconds as JavaScript writes a date, e.g. 2017-01-01T00:00:00.999Z; a
// year outside 0000..9999 takes a sign and six digits (+010000, -000001). The text is the instant
// the seconds and nanoseconds mean: nanoseconds outside a second (a negated timestamp has negative
// ones) are carried into the seconds, and the instant is floored to the millisecond. An instant a
// JavaScript date cannot hold prints as null.
// Rows of one query mostly share their day, so the calendar date is worked out once per day; the
// time of day is what is left of the seconds (UTC counts no leap seconds).
class js_timestamps
{
public:
    void write(json_writer & w, std::int64_t seconds, std::int64_t nanoseconds)
    {
        // Floored: -1 s and -5 ns is -2 s and 999999995 ns.
        std::int64_t carry = nanoseconds / nanoseconds_per_second;
        std::int64_t within = nanoseconds % nanoseconds_per_second;
        if (within < 0)
        {
            within += nanoseconds_per_second;
            --carry;
        }
        const std::int64_t milliseconds = within / 1'000'000;
        if (__builtin_add_overflow(seconds, carry, &seconds) || seconds < -most_seconds || seconds > most_seconds
            || (seconds == most_seconds && milliseconds != 0))
        {
            w.Null();
            return;
        }
        std::int64_t day = seconds / seconds_per_day;
        if (seconds % seconds_per_day < 0) --day;
        const std::int64_t day_start = day * seconds_per_day;
        if (!_valid || day != _day) cache_day(day, day_start);
        if (_date.empty())
        {
            w.Null();
            return;
        }
        const std::int64_t of_day = seconds - day_start;
        // Digits, signs and marks only, which JSON never escapes: written as they are, quotes
        // included, without the writer's look at every character.
        char text[48];
        text[0] = '"';
        char * end = std::copy(_date.begin(), _date.end(), text + 1);
        *end++ = 'T';
        end = two_digits(end, of_day / 3600);
        *end++ = ':';
        end = two_digits(end, of_day / 60 % 60);
        *end++ = ':';
        end = two_digits(end, of_day % 60);
        *end++ = '.';
        *end++ = static_cast<char>('0' + milliseconds / 100);
        end = two_digits(end, milliseconds % 100);
        *end++ = 'Z';
        *end++ = '"';
        w.RawValue(text, static_cast<std::size_t>(end - text), rapidjson::kStringType);
    }

private:
    static constexpr std::int64_t seconds_per_day = 86400;
    static constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;
    // A JavaScript date reaches 8.64e15 ms either side of 1970.
    static constexpr std::int64_t most_seconds = 8'640'000'000'000;

    // n below 100, with its leading zero.
    static char * two_digits(char * out, std::int64_t n) noexcept
    {
        *out++ = static_cast<char>('0' + n / 10);
        *out++ = static_cast<char>('0' + n % 10);
        return out;
    }

    // The date part of the day's midnight, empty when the calendar cannot hold that day.
    void cache_day(std::int64_t day, std::int64_t day_start)
    {
        _day = day;
        _valid = true;
        const kvn::time::calendar date = kvn::timespec_to_calendar(kvn::timespec{day_start, 0});
        if (date.month < 1)
            _date.clear();
        else if (date.year >= 0 && date.year <= 9999)
            _date = fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
        else
            _date = fmt::format("{:+07}-{:02}-{:02}", date.year, date.month, date.day);
    }

    std::int64_t _day{0};
    bool _valid{false};
    std::string _date;
};

void write_timestamp(json_writer & w, std::int64_t seconds, std::int64_t nanoseconds, query_date_format date_format,
                     js_timestamps & js)
{
    if (date_format == query_date_format::native)
    {
        w.StartObject();
        w.Key("tv_sec");
        w.Int64(seconds);
        w.Key("tv_nsec");
        w.Int64(nanoseconds);
        w.EndObject();
        return;
    }
    js.write(w, seconds, nanoseconds);
}

// Every cell holds its place in the row, so that each value stays under its column's name: a cell
// without a value (untyped), or of a type the document does not know, prints as null.
void write_cell(json_writer & w, const kvn_point_result_t & cell, query_date_format date_format, js_timestamps & js)
{
    switch (cell.type)
    {
    case kvn_query_result_double:
        if (std::isfinite(cell.double_value))
            w.Double(cell.double_value);
        else
            w.Null();
        return;
    case kvn_query_result_blob:
        write_text(w, static_cast<const char *>(cell.blob.content), cell.blob.content_length);
        return;
    case kvn_query_result_int64:
        w.Int64(cell.int64_value);
        return;
    case kvn_query_result_uint64: // a count
        w.Uint64(cell.uint64_value);
        return;
    case kvn_query_result_timestamp:
        write_timestamp(w, cell.timestamp.tv_sec, cell.timestamp.tv_nsec, date_format, js);
        return;
    default:
        w.Null();
        return;
    }
}

void write_table(json_writer & w, const kvn_table_result_t & table, query_date_format date_format, js_timestamps & js,
                 kvn::query::deadline_rows & deadline)
{
    w.StartObject();
    w.Key("table_name");
    write_text(w, table.table_name.data, table.table_name.length);
    w.Key("rows_count");
    w.Uint64(table.rows_count);
    w.Key("columns_count");
    w.Uint64(table.columns_count);

    w.Key("columns_names");
    w.StartArray();
    for (std::uint64_t c = 0; table.columns_names != nullptr && c < table.columns_count; ++c)
        write_text(w, table.columns_names[c].data, table.columns_names[c].length);
    w.EndArray();

    w.Key("results");
    w.StartArray();
    for (std::uint64_t r = 0; table.rows != nullptr && r < table.rows_count; ++r)
    {
        deadline.next();
        w.StartArray();
        const kvn_point_result_t * cells = table.rows[r];
        for (std::uint64_t c = 0; cells != nullptr && c < table.columns_count; ++c) write_cell(w, cells[c], date_format, js);
        w.EndArray();
    }
    w.EndArray();
    w.EndObject();
}

// Rarely less than the document takes: every cell as long as a number or a date can print (a longer
// text cell makes the string grow). Reserved, a bound larger than the document costs address
// space, not memory: what is never written is never touched.
std::uint64_t document_bound(const std::string & query, const kvn_query_result_t & result, query_date_format date_format)
{
    constexpr std::uint64_t number = 26;                 // "-1.2345678901234567e-308,"
    constexpr std::uint64_t js_timestamp = 32;           // "+275760-09-13T00:00:00.000Z",
    constexpr std::uint64_t native_timestamp = 64;       // {"tv_sec":...,"tv_nsec":...},
    const std::uint64_t timestamp = date_format == query_date_format::native ? native_timestamp : js_timestamp;
    std::uint64_t bound = 256 + query.size();
    for (std::uint64_t t = 0; result.tables != nullptr && t < result.tables_count; ++t)
    {
        const kvn_table_result_t & table = result.tables[t];
        std::uint64_t names = 128 + table.table_name.length;
        for (std::uint64_t c = 0; table.columns_names != nullptr && c < table.columns_count; ++c)
            names += 3 + table.columns_names[c].length;
        const std::uint64_t columns = std::clamp<std::uint64_t>(table.columns_count, 1, 1 << 16);
        const std::uint64_t row = 3 + timestamp + (columns - 1) * number;
        bound += names + (table.rows == nullptr ? 0 : std::min(table.rows_count, most_reserved) * row);
    }
    return bound;
}

} // namespace

route_reply json_reply(const std::string & callback, std::string document)
{
    if (callback.empty()) return route_reply{200, std::move(document), "application/json"};
    // Wrapped where it lies: a large document is not held twice.
    document.reserve(callback.size() + document.size() + 3);
    document.insert(0, callback.size() + 1, '(');
    document.replace(0, callback.size(), callback);
    document.append(");");
    return route_reply{200, std::move(document), "text/javascript"};
}

std::string blob_to_json(const std::string & alias, const void * content, std::size_t size)
{
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    // Beyond this the encoded length does not fit in a size_t (libsodium would abort).
    if (size > std::numeric_limits<std::size_t>::max() / 4 * 3 - 3) throw std::bad_alloc();
    std::string encoded(sodium_base64_ENCODED_LEN(size, variant), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), static_cast<const unsigned char *>(size == 0 ? nullptr : content), size,
                      variant);
    encoded.pop_back(); // the encoder's terminating zero byte
    check_length(alias.size());
    check_length(encoded.size());

    rapidjson::Document document(rapidjson::kObjectType);
    auto & a = document.GetAllocator();
    document.AddMember("alias", text_value(alias, a), a);
    document.AddMember("content", Value(rapidjson::StringRef(encoded.data(), encoded.size())), a);
    return kvn::json::document_to_string(document);
}

std::string find_results_to_json(const std::string & query, const std::vector<std::string> & aliases)
{
    rapidjson::Document document(rapidjson::kObjectType);
    auto & a = document.GetAllocator();
    check_length(query.size());
    document.AddMember("query", text_value(query, a), a);
    Value results(rapidjson::kArrayType);
    for (const auto & alias : aliases)
    {
        check_length(alias.size());
        results.PushBack(text_value(alias, a), a);
    }
    document.AddMember("results", results, a);
    return kvn::json::document_to_string(document);
}

std::string query_results_to_json(const std::string & query, const kvn_query_result_t & result, query_date_format date_format,
                                  kvn::sys::memory_charge * charge)
{
    string_output text(static_cast<std::size_t>(std::min(most_reserved, document_bound(query, result, date_format))),
                       charge);
    json_writer w(text);
    js_timestamps js;
    kvn::query::deadline_rows deadline;
    w.StartObject();
    w.Key("query");
    write_text(w, query.data(), query.size());
    w.Key("scanned_rows_count");
    w.Uint64(result.scanned_rows_count);
    w.Key("tables_count");
    w.Uint64(result.tables_count);
    w.Key("tables");
    w.StartArray();
    for (std::uint64_t t = 0; result.tables != nullptr && t < result.tables_count; ++t)
        write_table(w, result.tables[t], date_format, js, deadline);
    w.EndArray();
    w.EndObject();
    return text.take();
}

} // namespace kvn::www
