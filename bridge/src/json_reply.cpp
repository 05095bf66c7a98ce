/*
 * Turns query and look-up results into JSON text with RapidJSON, and wraps a JSON document into a
 * route reply, as JSONP when a callback name is given. Each *_to_json function builds one
 * document, checks each string length it is given against RapidJSON's 32-bit limit before adding
 * it, and serializes the document through document_to_string. A query result nests tables, each
 * with column names and rows of cells, and cells are converted by their type and the requested
 * date format. A length over the limit throws std::length_error, and a blob too large to encode
 * throws std::bad_alloc.
 */
#include "kvn/www/json_reply.hpp"

#include "kvn/json/document.hpp"
#include "kvn/time/clock.hpp"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <sodium.h>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace kvn::www {

namespace {

using rapidjson::Value;
using allocator = rapidjson::Document::AllocatorType;

// Copies size bytes into the allocator. The cast to SizeType cuts off larger sizes, which is why
// callers run check_length first.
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
    // For example, a 5 GiB blob throws here before any copy is made.
    if (size > std::numeric_limits<rapidjson::SizeType>::max()) throw std::length_error("JSON string too long");
}

// The native format gives {"tv_sec", "tv_nsec"}. Otherwise the result is the UTC text with
// milliseconds cut (not rounded) from the nanoseconds: 123456789 ns turns a trailing "Z" into
// ".123Z". An empty formatted string gives null.
Value timestamp_value(std::int64_t seconds, std::int64_t nanoseconds, query_date_format date_format, allocator & a)
{
    if (date_format == query_date_format::native)
    {
        Value object(rapidjson::kObjectType);
        object.AddMember("tv_sec", Value(seconds), a);
        object.AddMember("tv_nsec", Value(nanoseconds), a);
        return object;
    }
    std::string utc = kvn::format_iso8601_utc(seconds);
    if (utc.empty()) return Value(rapidjson::kNullType);
    utc.pop_back(); // the 'Z', which comes back after the milliseconds
    return text_value(fmt::format("{}.{:03d}Z", utc, nanoseconds / 1'000'000), a);
}

// The JSON value of a cell, or nothing for a type the document does not print.
bool cell_value(const kvn_point_result_t & cell, query_date_format date_format, allocator & a, Value & out)
{
    switch (cell.type)
    {
    case kvn_query_result_double:
        // NaN and the infinities have no JSON form, so they print as null.
        out = std::isfinite(cell.double_value) ? Value(cell.double_value) : Value(rapidjson::kNullType);
        return true;
    case kvn_query_result_blob:
        check_length(cell.blob.content_length);
        // The blob's bytes go in as a JSON string as they are, not base64 as in blob_to_json.
        out = text_value(static_cast<const char *>(cell.blob.content), cell.blob.content_length, a);
        return true;
    case kvn_query_result_int64:
        out = Value(cell.int64_value);
        return true;
    case kvn_query_result_uint64: // a count
        out = Value(cell.uint64_value);
        return true;
    case kvn_query_result_timestamp:
        out = timestamp_value(cell.timestamp.tv_sec, cell.timestamp.tv_nsec, date_format, a);
        return true;
    default:
        // table_value skips a cell for which this returns false, so that row has fewer entries
        // than columns_count.
        return false;
    }
}

Value table_value(const kvn_table_result_t & table, query_date_format date_format, allocator & a)
{
    Value object(rapidjson::kObjectType);
    check_length(table.table_name.length);
    object.AddMember("table_name", text_value(table.table_name.data, table.table_name.length, a), a);
    // The counts print as given, even when a null names or rows pointer leaves the arrays below
    // shorter or empty.
    object.AddMember("rows_count", Value(static_cast<std::uint64_t>(table.rows_count)), a);
    object.AddMember("columns_count", Value(static_cast<std::uint64_t>(table.columns_count)), a);

    Value names(rapidjson::kArrayType);
    for (std::uint64_t c = 0; table.columns_names != nullptr && c < table.columns_count; ++c)
    {
        check_length(table.columns_names[c].length);
        names.PushBack(text_value(table.columns_names[c].data, table.columns_names[c].length, a), a);
    }
    object.AddMember("columns_names", names, a);

    Value rows(rapidjson::kArrayType);
    for (std::uint64_t r = 0; table.rows != nullptr && r < table.rows_count; ++r)
    {
        Value row(rapidjson::kArrayType);
        // A null row still adds an empty array, so later rows keep their indices.
        const kvn_point_result_t * cells = table.rows[r];
        for (std::uint64_t c = 0; cells != nullptr && c < table.columns_count; ++c)
        {
            Value v;
            if (cell_value(cells[c], date_format, a, v)) row.PushBack(v, a);
        }
        rows.PushBack(row, a);
    }
    object.AddMember("results", rows, a);
    return object;
}

} // namespace

route_reply json_reply(const std::string & callback, const std::string & document)
{
    // With no callback the document goes out as is. With callback "cb" and document "{}", the body
    // is "cb({});" as text/javascript, and the reserve's 3 covers "(", ")" and ";".
    if (callback.empty()) return route_reply{200, document, "application/json"};
    std::string content;
    content.reserve(callback.size() + document.size() + 3);
    content.append(callback).append("(").append(document).append(");");
    return route_reply{200, std::move(content), "text/javascript"};
}

std::string blob_to_json(const std::string & alias, const void * content, std::size_t size)
{
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    // Beyond this the encoded length does not fit in a size_t (libsodium would abort).
    if (size > std::numeric_limits<std::size_t>::max() / 4 * 3 - 3) throw std::bad_alloc();
    // The encoded length counts a terminating zero byte: 5 input bytes give 8 characters plus the
    // zero, which is 9.
    std::string encoded(sodium_base64_ENCODED_LEN(size, variant), '\0');
    // An empty blob passes no pointer, so content is never read, and the output is just the zero
    // byte, which the pop below removes.
    sodium_bin2base64(encoded.data(), encoded.size(), static_cast<const unsigned char *>(size == 0 ? nullptr : content), size,
                      variant);
    encoded.pop_back(); // the encoder's terminating zero byte
    check_length(alias.size());
    check_length(encoded.size());

    rapidjson::Document document(rapidjson::kObjectType);
    auto & a = document.GetAllocator();
    document.AddMember("alias", text_value(alias, a), a);
    // StringRef does not copy: the document refers to encoded's buffer, which lives until
    // document_to_string has returned.
    document.AddMember("content", Value(rapidjson::StringRef(encoded.data(), encoded.size())), a);
    return kvn::json::document_to_string(document);
}

// Builds {"query": ..., "results": [aliases in the given order]}.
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

// Builds {"query", "scanned_rows_count", "tables_count", "tables"}. A null tables pointer gives an
// empty array while tables_count still prints its value.
std::string query_results_to_json(const std::string & query, const kvn_query_result_t & result, query_date_format date_format)
{
    rapidjson::Document document(rapidjson::kObjectType);
    auto & a = document.GetAllocator();
    check_length(query.size());
    document.AddMember("query", text_value(query, a), a);
    document.AddMember("scanned_rows_count", Value(static_cast<std::uint64_t>(result.scanned_rows_count)), a);
    document.AddMember("tables_count", Value(static_cast<std::uint64_t>(result.tables_count)), a);
    Value tables(rapidjson::kArrayType);
    for (std::uint64_t t = 0; result.tables != nullptr && t < result.tables_count; ++t)
    {
        tables.PushBack(table_value(result.tables[t], date_format, a), a);
    }
    document.AddMember("tables", tables, a);
    return kvn::json::document_to_string(document);
}

} // namespace kvn::www
