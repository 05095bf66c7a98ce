/*
 * Serializes a node configuration to JSON and reads its local and global sections back. Each
 * section type exposes its members through for_each_member, which calls a visitor either with a
 * name and a member or with a nested section. member_writer and member_reader are those visitors,
 * recursing through write_json_section and read_json_section, with write_value and read_value
 * overloads for each kind of value. Reading threads one error code through every member, and
 * missing keys or sections leave existing values unchanged. The logger section is written by
 * logger_to_json instead of member by member.
 */
#include "kvn/client/config/node_config_json.hpp"

#include "kvn/id_text.hpp"
#include "kvn/json/document.hpp"
#include "kvn/client/config/logger_json.hpp"
#include "kvn/client/config/json_read_string.hpp"

#include <rapidjson/allocators.h>

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kvn::config {

namespace {

using endpoint = kvn::network::endpoint;
using allocator_type = rapidjson::Document::AllocatorType;

// The pool grows in chunks of this size while the document is built, and work_stack_size is the
// capacity the document is given for its stack.
constexpr std::size_t pool_chunk_size = 64 * 1024;
constexpr std::size_t work_stack_size = 1024;

error_code invalid_argument()
{
    return make_generic_error(static_cast<int>(boost::system::errc::invalid_argument));
}

using kvn::json::find_member;
using kvn::json::read_unsigned;

// Anything visit(section) can walk member by member.
struct member_probe
{
    template <typename T>
    void operator()(std::string_view, T &) const;
    template <typename T>
    void operator()(T &) const;
};

// A type is a section when for_each_member accepts a visitor offering both call forms;
// member_probe's operators are only declared because this requirement is checked without ever
// calling them.
template <typename T>
concept section = requires(T & s) { for_each_member(s, member_probe{}); };

// Also the node configuration's own kinds of value, beside the ones every settings file shares.
using kvn::config::read_value;

// Ids are stored as text and parsed with parse_id, whose error is returned unchanged.
error_code read_value(const rapidjson::Value & value, kvn::id & out)
{
    std::string text;
    if (auto ec = kvn::json::read_string(value, text)) return ec;
    return kvn::parse_id(text, out);
}

template <section S>
error_code read_json_section(const rapidjson::Value & parent, error_code incoming, S & s);

// Threads one error code through the members of a section: after the first failure nothing more is
// read.
struct member_reader
{
    const rapidjson::Value & object;
    error_code & ec;

    template <typename T>
    void operator()(std::string_view key, T & member) const
    {
        // Once ec is set, every later member is left as it was.
        if (ec) return;
        const rapidjson::Value * value = find_member(object, key);
        // A missing key is not an error, and the member keeps its current value.
        if (value == nullptr) return;
        ec = read_value(*value, member);
    }

    template <section S>
    void operator()(S & s) const
    {
        // The nested section is looked up inside this section's object, and the current error is
        // passed in so that an earlier failure skips it as well.
        ec = read_json_section(object, ec, s);
    }
};

template <section S>
error_code read_json_section(const rapidjson::Value & parent, error_code incoming, S & s)
{
    if (incoming) return incoming;
    // The reader looks members up by name only: a value of another kind where an object belongs
    // is refused rather than looked into.
    if (!parent.IsObject()) return invalid_argument();
    const rapidjson::Value * object = find_member(parent, section_name<S>());
    // A missing section is accepted and leaves s unchanged, but a section that is present must be
    // an object.
    if (object == nullptr) return {};
    if (!object->IsObject()) return invalid_argument();
    error_code ec;
    for_each_member(s, member_reader{*object, ec});
    return ec;
}

rapidjson::Value string_value(std::string_view text, allocator_type & allocator)
{
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

rapidjson::Value write_value(bool member, allocator_type &) { return rapidjson::Value(member); }

template <typename T>
    requires std::unsigned_integral<T> && (!std::same_as<T, bool>)
rapidjson::Value write_value(T member, allocator_type &)
{
    return rapidjson::Value(static_cast<std::uint64_t>(member));
}

rapidjson::Value write_value(const std::string & member, allocator_type & allocator)
{
    return string_value(member, allocator);
}

rapidjson::Value write_value(const boost::filesystem::path & member, allocator_type & allocator)
{
    return string_value(member.string(), allocator);
}

rapidjson::Value write_value(const endpoint & member, allocator_type & allocator)
{
    return string_value(kvn::network::endpoint_to_string(member), allocator);
}

rapidjson::Value write_value(const std::vector<endpoint> & member, allocator_type & allocator)
{
    rapidjson::Value array(rapidjson::kArrayType);
    array.Reserve(static_cast<rapidjson::SizeType>(member.size()), allocator);
    for (const auto & e : member) array.PushBack(write_value(e, allocator), allocator);
    return array;
}

rapidjson::Value write_value(const kvn::id & member, allocator_type & allocator)
{
    return string_value(kvn::id_to_string(member), allocator);
}

template <section S>
void write_json_section(const S & s, rapidjson::Value & parent, allocator_type & allocator);

struct member_writer
{
    rapidjson::Value & object;
    allocator_type & allocator;

    template <typename T>
    void operator()(std::string_view key, const T & member) const
    {
        object.AddMember(string_value(key, allocator), write_value(member, allocator), allocator);
    }

    template <section S>
    void operator()(const S & s) const
    {
        write_json_section(s, object, allocator);
    }
};

template <section S>
void write_json_section(const S & s, rapidjson::Value & parent, allocator_type & allocator)
{
    rapidjson::Value object(rapidjson::kObjectType);
    // The logger section has its own writer, which stores its level as a signed number.
    if constexpr (std::same_as<S, logger>)
    {
        logger_to_json(s, object, allocator);
    }
    else
    {
        for_each_member(s, member_writer{object, allocator});
    }
    // The section is attached under section_name<S>() only after its members are filled, so nested
    // sections end up inside their parent's object.
    parent.AddMember(string_value(section_name<S>(), allocator), object, allocator);
}

} // namespace

error_code json_to_endpoint(const rapidjson::Value & value, endpoint & out)
{
    std::string text;
    if (auto ec = kvn::json::read_string(value, text)) return ec;
    return kvn::network::parse_endpoint(text, out);
}

error_code read_json_local(const rapidjson::Value & root, error_code incoming, node_config & config)
{
    return read_json_section(root, incoming, config.local);
}

error_code read_json_global(const rapidjson::Value & root, error_code incoming, node_config & config)
{
    return read_json_section(root, incoming, config.global);
}

std::string node_config_to_json(const node_config & config)
{
    // The pool lives only for this call, and the document and all its values come from it, so the
    // text must be produced before returning.
    rapidjson::MemoryPoolAllocator<> pool(pool_chunk_size);
    rapidjson::Document document(rapidjson::kObjectType, &pool, work_stack_size);
    // local is written before global, so the text holds those two keys in that order.
    write_json_section(config.local, document, document.GetAllocator());
    write_json_section(config.global, document, document.GetAllocator());
    return kvn::json::document_to_string(document);
}

error_code read_value(const rapidjson::Value & value, bool & out)
{
    return kvn::json::read_bool(value, out);
}

error_code read_value(const rapidjson::Value & value, kvn::log::level & out)
{
    return read_log_level(value, out);
}

error_code read_value(const rapidjson::Value & value, std::chrono::seconds & out)
{
    return read_seconds(value, out);
}

error_code read_value(const rapidjson::Value & value, std::string & out)
{
    return kvn::json::read_string(value, out);
}

error_code read_value(const rapidjson::Value & value, boost::filesystem::path & out)
{
    std::string text;
    if (auto ec = kvn::json::read_string(value, text)) return ec;
    out = boost::filesystem::path(std::move(text));
    return {};
}

error_code read_value(const rapidjson::Value & value, endpoint & out)
{
    return json_to_endpoint(value, out);
}

error_code read_value(const rapidjson::Value & value, std::vector<endpoint> & out)
{
    if (!value.IsArray()) return invalid_argument();
    // The vector is sized to the array first, so when an element fails, out keeps the endpoints
    // parsed so far followed by default-constructed ones.
    out.resize(value.Size());
    for (rapidjson::SizeType i = 0; i < value.Size(); ++i)
    {
        if (auto ec = json_to_endpoint(value[i], out[i])) return ec;
    }
    return {};
}

} // namespace kvn::config
