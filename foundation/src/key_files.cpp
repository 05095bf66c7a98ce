/*
 * Keeps key material from lingering in memory. A rapidjson allocator prefixes each block with its
 * size so that freeing can zero it first. wipe_string zeroes a string's whole buffer.
 * read_key_file reads a whole file up to max_key_file_size. load_user_credentials parses a JSON
 * file through an unbuffered stream, a wiped read buffer and the wiping allocator, then takes the
 * "username" and "secret_key" strings, wiping both when either is malformed.
 */
#include "kvn/util/key_files.hpp"

#include "kvn/util/file.hpp"

#include <rapidjson/filereadstream.h>

#include <boost/system/error_code.hpp>

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace kvn::util {

namespace {

// Each block starts with its usable size so that Free (static, without a size) can wipe it.
// The header keeps the payload aligned as malloc's own result is.
constexpr std::size_t block_header = alignof(std::max_align_t);

// Where max_align_t aligns to 16, Malloc(24) takes 40 bytes, stores 24 at the start, and returns
// raw plus 16; this reads that stored size back.
std::size_t & block_size(void * payload) noexcept
{
    return *reinterpret_cast<std::size_t *>(static_cast<char *>(payload) - block_header);
}

} // namespace

void * wiping_json_allocator::Malloc(std::size_t size)
{
    // A zero-size request yields null, which Free accepts.
    if (size == 0) return nullptr;
    auto * raw = static_cast<char *>(std::malloc(size + block_header));
    if (!raw) return nullptr;
    void * payload = raw + block_header;
    block_size(payload) = size;
    return payload;
}

// Always moves to a fresh block rather than calling realloc, so the old bytes are wiped by Free
// instead of left behind. Growing from 16 to 32 copies 16 bytes. If allocation fails, the original
// block stays valid.
void * wiping_json_allocator::Realloc(void * original, std::size_t original_size, std::size_t new_size)
{
    if (new_size == 0)
    {
        Free(original);
        return nullptr;
    }
    void * moved = Malloc(new_size);
    if (!moved) return nullptr;
    if (original)
    {
        std::memcpy(moved, original, original_size < new_size ? original_size : new_size);
        Free(original);
    }
    return moved;
}

void wiping_json_allocator::Free(void * block) noexcept
{
    if (!block) return;
    // Wipes exactly the payload size stored in the header; the header itself is not wiped.
    sodium_memzero(block, block_size(block));
    std::free(static_cast<char *>(block) - block_header);
}

void wipe_string(std::string & s) noexcept
{
    // Growing to the capacity never reallocates; it makes the whole buffer addressable.
    s.resize(s.capacity());
    sodium_memzero(s.data(), s.size());
    s.clear();
}

} // namespace kvn::util

namespace kvn {

namespace {

error_code crypto_invalid_key() noexcept
{
    return error_code(1, crypto_category());
}

struct file_closer
{
    void operator()(std::FILE * f) const noexcept { std::fclose(f); }
};

// Read buffer of the credentials parse: 64 KiB, wiped when released.
struct wiped_buffer
{
    static constexpr std::size_t size = 65536;

    wiped_buffer() : data(new char[size]) {}
    ~wiped_buffer() { sodium_memzero(data.get(), size); }
    wiped_buffer(const wiped_buffer &) = delete;
    wiped_buffer & operator=(const wiped_buffer &) = delete;

    std::unique_ptr<char[]> data;
};

// Chains errors: an earlier error is returned unchanged, and a missing member leaves target as it
// was without error. The old value is wiped before it is replaced.
error_code read_string_member(const util::secret_json_document::ValueType & document, const char * name,
                              error_code ec, std::string & target)
{
    if (ec) return ec;
    const auto member = document.FindMember(name);
    if (member == document.MemberEnd()) return {};
    if (!member->value.IsString())
    {
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    }
    util::wipe_string(target);
    target.assign(member->value.GetString(), member->value.GetStringLength());
    return {};
}

} // namespace

key_file_content read_key_file(const boost::filesystem::path & path)
{
    key_file_content result;
    util::file f;
    result.error = f.open(path, util::mode_read);
    if (result.error) return result;

    const std::uint64_t size = f.size(result.error);
    if (result.error) return result;
    // Checked before any allocation, so an oversize file never gets a buffer.
    if (size > max_key_file_size)
    {
        result.error = crypto_invalid_key();
        return result;
    }

    result.content.resize(static_cast<std::size_t>(size));
    error_code read_error;
    const std::int64_t count = f.read(result.content.data(), result.content.size(), read_error);
    if (count < 0 || static_cast<std::uint64_t>(count) != size)
    {
        util::wipe_string(result.content);
        result.error = boost::system::errc::make_error_code(boost::system::errc::io_error);
    }
    return result;
}

error_code read_username_member(const util::secret_json_document::ValueType & document, error_code ec,
                                user_credentials & target)
{
    return read_string_member(document, "username", ec, target.user_name);
}

error_code read_secret_key_member(const util::secret_json_document::ValueType & document, error_code ec,
                                  user_credentials & target)
{
    return read_string_member(document, "secret_key", ec, target.secret_key);
}

user_credentials load_user_credentials(const boost::filesystem::path & path)
{
    user_credentials result;
    // An empty path gives empty credentials with no error.
    if (path.empty()) return result;

    const std::string narrow = path.string();
    // The "e" flag (a glibc extension) opens the file close-on-exec.
    std::unique_ptr<std::FILE, file_closer> stream{std::fopen(narrow.c_str(), "rbe")};
    if (!stream)
    {
        result.error = boost::system::errc::make_error_code(boost::system::errc::io_error);
        return result;
    }
    // Unbuffered: the C library keeps no copy of the file's bytes; they go straight into the
    // read buffer below, which is wiped.
    std::setvbuf(stream.get(), nullptr, _IONBF, 0);

    util::wiping_json_allocator base;
    // The pool's chunks and the parse stack both come from the wiping allocator. Declaring the
    // document last destroys it first, while the pool it uses still exists.
    rapidjson::MemoryPoolAllocator<util::wiping_json_allocator> pool{65536, &base};
    util::secret_json_document document{&pool, 1024, &base};
    {
        // This scope ends right after parsing, so the raw file bytes are wiped before anything
        // else runs.
        wiped_buffer buffer;
        rapidjson::FileReadStream input{stream.get(), buffer.data.get(), wiped_buffer::size};
        document.ParseStream(input);
    }
    stream.reset();

    // Only a JSON object can hold the two members; any other top-level value is refused.
    if (document.HasParseError() || !document.IsObject())
    {
        result.error = crypto_invalid_key();
        return result;
    }

    // A username error skips the secret key. Absent members simply stay empty.
    error_code ec = read_username_member(document, {}, result);
    ec = read_secret_key_member(document, ec, result);
    if (ec)
    {
        util::wipe_string(result.user_name);
        util::wipe_string(result.secret_key);
        result.error = crypto_invalid_key();
    }
    return result;
}

} // namespace kvn
