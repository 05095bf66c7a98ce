#pragma once

// The keys of a cluster that runs with security on: the cluster's own key pair, and the public key
// of every user it knows.
//
// Files of the kvn_simcluster program:
// - cluster key file: the cluster's secret key text, 'S' followed by the 32-byte key in standard
//   padded Base64 (blanks, tabs and line breaks inside are skipped); the public key that clients
//   need (the 'P' text) is derived from it.
// - users file: JSON, {"users": [{"username": "alice", "public_key": "P..."}, ...]}; names of 1 to
//   120 bytes, each at most once.

#include "kvn/crypto/key_pair.hpp"
#include "kvn/util/error_category.hpp"

#include <boost/filesystem/path.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kvn::simcluster {

// Largest users file accepted.
inline constexpr std::size_t max_users_file_size = 1 << 20;

struct security_keys
{
    kvn::crypto::key_pair cluster;
    std::map<std::string, kvn::crypto::guarded_buffer, std::less<>> users;

    // Takes the cluster's secret key text and derives its public key. Crypto 1 for an invalid text.
    error_code set_cluster_secret_key_text(std::string_view text) noexcept;
    // Adds a user. Invalid argument for a name that is not 1 to 120 bytes or already known;
    // crypto 1 for an invalid key text.
    error_code add_user(std::string_view user_name, std::string_view public_key_text);
    // The user's public key, or nullptr.
    const kvn::crypto::guarded_buffer * user_key(std::string_view user_name) const;
};

struct loaded_security
{
    std::shared_ptr<security_keys> keys;
    error_code error;
    std::string message; // what went wrong, for the operator (never key material)
};

// Reads both files (formats above).
loaded_security load_security_files(const boost::filesystem::path & cluster_key_file,
                                    const boost::filesystem::path & users_file);

// Reads a users file's JSON text into `keys`.
error_code parse_users(std::string_view json_text, security_keys & keys, std::string & message);

} // namespace kvn::simcluster
