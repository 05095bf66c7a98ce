/*
 * Serialises rapidjson values to compact or four-space-indented strings, and parses mutable text
 * into a document, logging the error offset and message when parsing fails.
 */
#include "kvn/json/document.hpp"

#include "kvn/log/logger.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/system/error_code.hpp>

namespace kvn::json {

namespace {

// Starting sizes of the output buffer and the writer's nesting stack; both grow as needed.
constexpr std::size_t initial_buffer_capacity = 256;
constexpr std::size_t writer_stack_capacity = 512;

} // namespace

std::string document_to_string(const rapidjson::Value & value)
{
    rapidjson::StringBuffer buffer{nullptr, initial_buffer_capacity};
    rapidjson::Writer<rapidjson::StringBuffer> writer{buffer, nullptr, writer_stack_capacity};
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string document_to_pretty_string(const rapidjson::Value & value)
{
    rapidjson::StringBuffer buffer{nullptr, initial_buffer_capacity};
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer{buffer, nullptr, writer_stack_capacity};
    writer.SetIndent(' ', 4);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Parses in place, so text must be mutable and NUL-terminated, is overwritten, and must outlive
// the document whose strings point into it. Every parse error becomes invalid_argument.
error_code parse_document(char * text, rapidjson::Document & document)
{
    document.ParseInsitu(text);
    if (document.HasParseError())
    {
        kvn::log::write(kvn::log::level::warning, "json: cannot parse document at position {}: {}",
                        document.GetErrorOffset(), rapidjson::GetParseError_En(document.GetParseError()));
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    }
    return {};
}

} // namespace kvn::json
