#pragma once

#include "kvn/util/error_category.hpp"

#include <boost/filesystem/path.hpp>

#include <rapidjson/document.h>

#include <cstddef>
#include <string>

namespace kvn::util {

// Heap allocator for RapidJSON documents that hold secrets: every block is wiped before it is
// given back, so that no copy of a secret outlives the document.
struct wiping_json_allocator
{
    static const bool kNeedFree = true;

    void * Malloc(std::size_t size);
    void * Realloc(void * original, std::size_t original_size, std::size_t new_size);
    static void Free(void * block) noexcept;
};

// A document whose value pool, parse stack and reader stack all come from the wiping allocator.
using secret_json_document = rapidjson::GenericDocument<rapidjson::UTF8<>,
                                                        rapidjson::MemoryPoolAllocator<wiping_json_allocator>,
                                                        wiping_json_allocator>;

// Overwrites the whole storage of the string (up to its capacity) and empties it.
void wipe_string(std::string & s) noexcept;

} // namespace kvn::util

namespace kvn {

// Largest key file accepted.
constexpr std::size_t max_key_file_size = 1024;

struct key_file_content
{
    std::string content;
    error_code error;
};

// The whole content of a key file of at most 1024 bytes; empty content with any error.
key_file_content read_key_file(const boost::filesystem::path & path);

struct user_credentials
{
    std::string user_name;
    std::string secret_key;
    error_code error;
};

// Reads the JSON credentials file ("username", "secret_key"). An empty path gives two empty
// strings and success; on any error both strings are empty. Secret copies made on the way are
// wiped; the returned strings are the caller's to wipe.
user_credentials load_user_credentials(const boost::filesystem::path & path);

// Each returns `ec` unchanged when it is already a failure. Otherwise an absent member leaves the
// target empty (success), a member that is not a string is an invalid argument, and a string is
// copied with its length (embedded NUL bytes are kept).
error_code read_username_member(const util::secret_json_document::ValueType & document, error_code ec,
                                user_credentials & target);
error_code read_secret_key_member(const util::secret_json_document::ValueType & document, error_code ec,
                                  user_credentials & target);

} // namespace kvn
