#pragma once

// Entries of every type and the tags that link them, as the nodes keep them for the find queries.
//
//     ring.entries().put_entry("car.1", kvn::simcluster::entry_kind::blob);
//     ring.entries().tag_entry("car.1", "red");     // makes tag "red" (type tag) and its link
//
// A tag is an entry of type 5. For every entry that carries a tag the store keeps the link entry
// C0 80 "tag.<tag id>.<entry id>.tag", as the client forms it; a node lists and counts by alias
// prefix only the entries it owns (the first node whose id is not below the entry's id).
//
// Answers: the entry metadata (message 2) with the entry's alias and type, or kernel error 1 for an
// unknown id; with carrier flag 4 (the has-tag test) an empty success when the link exists. The
// prefix listing (10) and count (15) of kind 1 answer from the node's own entries; another kind is
// protocol error 2.

#include "kvn/id.hpp"
#include "kvn/serialization/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::simcluster {

// Kernel entry type bytes.
namespace entry_kind {
inline constexpr std::uint8_t blob = 0;
inline constexpr std::uint8_t integer = 1;
inline constexpr std::uint8_t hset = 2;
inline constexpr std::uint8_t tag = 5;
inline constexpr std::uint8_t deque = 8;
inline constexpr std::uint8_t stream = 17;
inline constexpr std::uint8_t ts = 18;
// The type a tag link is kept with.
inline constexpr std::uint8_t tag_link = 7;
} // namespace entry_kind

// C0 80 "tag.<tag id>.<entry id>.tag" and C0 80 "tag.<tag id>.", the ids in their text form.
std::string tag_link_alias(const kvn::id & tag, const kvn::id & entry);
std::string tag_link_prefix(const kvn::id & tag);

struct stored_entry
{
    std::string alias; // without its NUL
    std::uint8_t type{0};
};

class entry_store
{
public:
    using owner_function = std::function<std::size_t(const kvn::id &)>;
    explicit entry_store(owner_function owner) : _owner(std::move(owner)) {}

    // Stores (or retypes) the entry; its id.
    kvn::id put_entry(std::string_view alias, std::uint8_t type);
    // Makes the tag (type tag) when missing and links the entry, which must exist; false when it
    // does not, or when the tag's alias names an entry of another type.
    bool tag_entry(std::string_view alias, std::string_view tag);
    // Links many entries at once (benchmarks): the entries are made as blobs when missing.
    void tag_many(const std::vector<std::string> & aliases, std::string_view tag);
    bool erase_entry(const kvn::id & key);
    std::optional<stored_entry> find(const kvn::id & key) const;
    std::size_t size() const;

    // The records (alias with NUL, type) of node `node` whose alias begins with the prefix, at most
    // `limit`, in alias order; and their number.
    std::vector<std::pair<std::string, std::uint8_t>> list_prefix(std::size_t node, kvn::serialization::const_range prefix,
                                                                  std::uint64_t limit) const;
    std::uint64_t count_prefix(std::size_t node, kvn::serialization::const_range prefix) const;

private:
    void link_locked(const kvn::id & tag, const kvn::id & entry);

    owner_function _owner;
    mutable std::mutex _mutex;
    std::map<kvn::id, stored_entry> _entries;
    // Aliases (with their NUL) in byte order, for the prefix searches: alias -> id.
    std::map<std::string, kvn::id> _by_alias;
};

} // namespace kvn::simcluster
