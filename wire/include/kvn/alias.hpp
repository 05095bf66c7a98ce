#pragma once

#include "kvn/id.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvn {

// The longest alias an entry operation accepts, in bytes (its NUL not counted).
inline constexpr std::size_t max_alias_length = 1024;

// Aliases the library builds for its own bookkeeping begin with these two bytes (an overlong NUL
// that no well-formed UTF-8 text holds); users may not write them.
inline constexpr std::string_view reserved_alias_prefix{"\xC0\x80", 2};

// Bytes of a NUL-terminated alias that its hash covers: its length counted up to 1024, plus one
// (its NUL, or the 1025th byte of a longer alias); 0 for a null pointer.
std::size_t alias_hash_size(const char * alias) noexcept;

// The id of a 32-byte Skein digest: bytes 0-7 little-endian are w0, ..., bytes 24-31 are w3.
id id_from_digest(const std::uint8_t (&digest)[32]) noexcept;

// Skein-256-256 of the first alias_hash_size(alias) bytes.
id alias_hash(const char * alias) noexcept;

// Skein-256-256 of the bytes and their terminating NUL, whatever the length.
id alias_hash(const std::string & alias) noexcept;

// Reads a tag link, C0 80 "tag." <tag id> "." <entry id> ".tag", at the start of [first, last);
// bytes after it are not looked at. On a match writes the entry's id to out and returns true;
// otherwise returns false and leaves out alone.
bool parse_tag_link(const char * first, const char * last, id & out);

} // namespace kvn
