/*
 * Loads and holds the keys a simulated cluster checks logins against, and answers handshakes with
 * them. load_security_files reads the cluster's secret key file and a JSON users file. parse_users
 * adds each user's public key to a security_keys through add_user, and the first bad entry stops
 * the parse. answer_handshake answers a client's handshake request from those keys, keeping
 * channel state in a session that the caller owns across calls. Every loading failure comes back
 * as an error code together with a message meant for people.
 */
#include "kvn/simcluster/security.hpp"

#include "node_errors.hpp"
#include "node_server.hpp"

#include "kvn/crypto/channel.hpp"
#include "kvn/crypto/handshake.hpp"
#include "kvn/util/key_files.hpp"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <sodium.h>

#include <fstream>
#include <iterator>

namespace kvn::simcluster {

error_code security_keys::set_cluster_secret_key_text(std::string_view text) noexcept
{
    return cluster.from_secret_key_text(text);
}

error_code security_keys::add_user(std::string_view user_name, std::string_view public_key_text)
{
    // A name must be non-empty and within the handshake's peer name limit. A name already present
    // is refused rather than replaced, so a later entry of a users file cannot override an earlier
    // one.
    if (user_name.empty() || user_name.size() > kvn::crypto::max_peer_name_size) return invalid_argument();
    if (users.find(user_name) != users.end()) return invalid_argument();
    kvn::crypto::key_pair decoded;
    // A key text that does not decode returns the decoder's own error code, and that code is
    // passed on as it is.
    if (auto ec = decoded.from_public_key_text(public_key_text)) return ec;
    // Only the public half of the decoded pair is kept.
    users.emplace(std::string(user_name), std::move(decoded.public_key));
    return {};
}

const kvn::crypto::guarded_buffer * security_keys::user_key(std::string_view user_name) const
{
    const auto it = users.find(user_name);
    // Null for an unknown user. Otherwise the pointer refers into the map entry.
    return it == users.end() ? nullptr : &it->second;
}

error_code parse_users(std::string_view json_text, security_keys & keys, std::string & message)
{
    rapidjson::Document document;
    document.Parse(json_text.data(), json_text.size());
    if (document.HasParseError())
    {
        message = std::string("users file is not valid JSON: ") + rapidjson::GetParseError_En(document.GetParseError());
        return invalid_argument();
    }
    if (!document.IsObject() || !document.HasMember("users") || !document["users"].IsArray())
    {
        message = "users file: expected an object with a \"users\" array";
        return invalid_argument();
    }
    // One-based index of the entry, used only in messages: the third element of the array is
    // reported as user 3.
    std::size_t position = 0;
    for (const auto & user : document["users"].GetArray())
    {
        ++position;
        if (!user.IsObject() || !user.HasMember("username") || !user["username"].IsString()
            || !user.HasMember("public_key") || !user["public_key"].IsString())
        {
            message = "users file: user " + std::to_string(position) + " needs the strings \"username\" and \"public_key\"";
            return invalid_argument();
        }
        const std::string_view name(user["username"].GetString(), user["username"].GetStringLength());
        const std::string_view key(user["public_key"].GetString(), user["public_key"].GetStringLength());
        if (auto ec = keys.add_user(name, key))
        {
            // Name faults come back from add_user as invalid_argument; any other code comes from
            // decoding the key.
            message = "users file: user " + std::to_string(position)
                      + (ec == invalid_argument() ? " has an empty, overlong or repeated name" : " has an invalid public key");
            return ec;
        }
    }
    return {};
}

loaded_security load_security_files(const boost::filesystem::path & cluster_key_file,
                                    const boost::filesystem::path & users_file)
{
    loaded_security result;
    auto keys = std::make_shared<security_keys>();

    // The key file is read first, and the users file is not opened unless the key file reads and
    // decodes.
    auto key_text = kvn::read_key_file(cluster_key_file);
    if (key_text.error)
    {
        result.error = key_text.error;
        result.message = "cannot read the cluster key file: " + key_text.error.message();
        return result;
    }
    const auto key_error = keys->set_cluster_secret_key_text(key_text.content);
    // The key text is wiped right after decoding, whether decoding worked or not, so the secret
    // text does not stay in memory.
    sodium_memzero(key_text.content.data(), key_text.content.size());
    if (key_error)
    {
        result.error = key_error;
        result.message = "the cluster key file does not hold a secret key text ('S' and Base64)";
        return result;
    }

    std::ifstream in(users_file.string(), std::ios::binary);
    if (!in)
    {
        // Any failure to open is reported with this one code, whatever its cause.
        result.error = kvn::make_generic_error(static_cast<int>(boost::system::errc::no_such_file_or_directory));
        result.message = "cannot open the users file";
        return result;
    }
    std::string text;
    char chunk[4096];
    // The file is read in 4096-byte chunks. The last, short read fails the stream, but gcount
    // still holds its bytes, so the loop appends them before it stops. The size is checked as the
    // text grows, so an oversized file is refused after reading at most one chunk past the limit.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > max_users_file_size)
        {
            result.error = invalid_argument();
            result.message = "the users file is larger than 1 MiB";
            return result;
        }
    }
    if (auto ec = parse_users(text, *keys, result.message))
    {
        result.error = ec;
        return result;
    }
    // result.keys is set only here, after both files have loaded and every user was added.
    result.keys = std::move(keys);
    return result;
}

namespace detail {

struct handshake_session
{
    // Handshake state that must persist from one message of a connection to the next.
    kvn::crypto::channel_state channel;
};

void handshake_session_deleter::operator()(handshake_session * s) const noexcept { delete s; }

error_code answer_handshake(const security_keys & keys, handshake_session_ptr & session, const_range request,
                            std::array<std::uint8_t, handshake_size> & reply)
{
    static_assert(handshake_size == kvn::crypto::handshake_message_size);
    // A session is created on the first request and reused afterwards, so its channel state
    // carries over between calls that pass the same pointer.
    if (!session) session.reset(new handshake_session);
    // Users are resolved through user_key, so an unknown name reaches the handshake as null.
    const kvn::crypto::user_key_lookup lookup = [&keys](std::string_view name) { return keys.user_key(name); };
    // The channel's keys stay unused: frames after the handshake travel plain.
    return kvn::crypto::answer_handshake_request(reply, keys.cluster, lookup, session->channel, request).error;
}

} // namespace detail

} // namespace kvn::simcluster
