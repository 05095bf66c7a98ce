/*
 * Holds entry metadata in two maps under one mutex: _entries maps each alias hash to its alias and
 * type, and _by_alias maps each alias plus a trailing NUL back to that hash in sorted order.
 * Tagging adds a tag entry and a link entry whose alias joins the tag and entry ids, so every link
 * of a tag shares one alias prefix. Prefix listing and counting walk _by_alias from the prefix and
 * keep only keys that _owner maps to the asking node.
 */
#include "kvn/simcluster/entry_store.hpp"

#include "kvn/alias.hpp"
#include "kvn/id.hpp"

namespace kvn::simcluster {

namespace {

// Every _by_alias key carries this trailing NUL, so aliases returned by list_prefix include it.
std::string with_nul(std::string_view alias)
{
    std::string s(alias);
    s.push_back('\0');
    return s;
}

std::string_view as_text(kvn::serialization::const_range bytes)
{
    // Reuses the bytes without copying; the view is valid only while prefix's storage lives.
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

} // namespace

std::string tag_link_alias(const kvn::id & tag, const kvn::id & entry)
{
    return std::string(kvn::reserved_alias_prefix) + "tag." + kvn::id_to_string(tag) + "." + kvn::id_to_string(entry)
           + ".tag";
}

std::string tag_link_prefix(const kvn::id & tag)
{
    // The same text tag_link_alias begins with, so a prefix scan with it reaches every link of one
    // tag.
    return std::string(kvn::reserved_alias_prefix) + "tag." + kvn::id_to_string(tag) + ".";
}

kvn::id entry_store::put_entry(std::string_view alias, std::uint8_t type)
{
    const std::string text(alias);
    const kvn::id key = kvn::alias_hash(text);
    std::lock_guard lock(_mutex);
    // Overwrites any entry with the same hash, type included.
    _entries[key] = stored_entry{text, type};
    _by_alias[with_nul(alias)] = key;
    return key;
}

// Both callers hold _mutex. Linking the same pair again rewrites one key, so links never
// duplicate.
void entry_store::link_locked(const kvn::id & tag, const kvn::id & entry)
{
    const std::string link = tag_link_alias(tag, entry);
    const kvn::id key = kvn::alias_hash(link);
    _by_alias[with_nul(link)] = key;
    _entries[key] = stored_entry{link, entry_kind::tag_link};
}

bool entry_store::tag_entry(std::string_view alias, std::string_view tag)
{
    const kvn::id entry = kvn::alias_hash(std::string(alias));
    const kvn::id tag_id = kvn::alias_hash(std::string(tag));
    std::lock_guard lock(_mutex);
    // Fails when the entry is unknown or the tag name is already used by an entry of another type.
    if (_entries.find(entry) == _entries.end()) return false;
    auto t = _entries.find(tag_id);
    if (t == _entries.end())
    {
        _entries[tag_id] = stored_entry{std::string(tag), entry_kind::tag};
        _by_alias[with_nul(tag)] = tag_id;
    }
    else if (t->second.type != entry_kind::tag)
    {
        return false;
    }
    link_locked(tag_id, entry);
    return true;
}

void entry_store::tag_many(const std::vector<std::string> & aliases, std::string_view tag)
{
    const kvn::id tag_id = kvn::alias_hash(std::string(tag));
    std::lock_guard lock(_mutex);
    // Unlike tag_entry, the tag record is written without checking what the key held before;
    // aliases not yet stored are created as blobs.
    _entries[tag_id] = stored_entry{std::string(tag), entry_kind::tag};
    _by_alias[with_nul(tag)] = tag_id;
    for (const std::string & alias : aliases)
    {
        const kvn::id entry = kvn::alias_hash(alias);
        if (_entries.find(entry) == _entries.end())
        {
            _entries[entry] = stored_entry{alias, entry_kind::blob};
            _by_alias[with_nul(alias)] = entry;
        }
        link_locked(tag_id, entry);
    }
}

bool entry_store::erase_entry(const kvn::id & key)
{
    std::lock_guard lock(_mutex);
    auto it = _entries.find(key);
    if (it == _entries.end()) return false;
    // Tag links naming this entry are left in place.
    _by_alias.erase(with_nul(it->second.alias));
    _entries.erase(it);
    return true;
}

std::optional<stored_entry> entry_store::find(const kvn::id & key) const
{
    std::lock_guard lock(_mutex);
    auto it = _entries.find(key);
    if (it == _entries.end()) return std::nullopt;
    return it->second;
}

std::size_t entry_store::size() const
{
    std::lock_guard lock(_mutex);
    return _entries.size();
}

std::vector<std::pair<std::string, std::uint8_t>> entry_store::list_prefix(std::size_t node,
                                                                         kvn::serialization::const_range prefix,
                                                                         std::uint64_t limit) const
{
    const std::string_view p = as_text(prefix);
    std::vector<std::pair<std::string, std::uint8_t>> out;
    std::lock_guard lock(_mutex);
    // Keys sharing the prefix sit together from lower_bound on, so the first mismatch ends the
    // scan; a limit of 0 returns nothing.
    for (auto it = _by_alias.lower_bound(std::string(p)); it != _by_alias.end() && out.size() < limit; ++it)
    {
        if (it->first.compare(0, p.size(), p) != 0) break;
        // Other nodes' keys are skipped but do not count toward the limit.
        if (_owner(it->second) != node) continue;
        out.emplace_back(it->first, _entries.at(it->second).type);
    }
    return out;
}

std::uint64_t entry_store::count_prefix(std::size_t node, kvn::serialization::const_range prefix) const
{
    const std::string_view p = as_text(prefix);
    std::uint64_t n = 0;
    std::lock_guard lock(_mutex);
    for (auto it = _by_alias.lower_bound(std::string(p)); it != _by_alias.end(); ++it)
    {
        if (it->first.compare(0, p.size(), p) != 0) break;
        // Same walk as list_prefix with no limit.
        if (_owner(it->second) == node) ++n;
    }
    return n;
}

} // namespace kvn::simcluster
