/*
 * Hashes aliases into ids and parses tag links. An alias is hashed as its bytes plus the
 * terminating NUL, through a 256-bit Skein hash. The 32-byte digest becomes an id through
 * id_from_digest, which is shared with other hashing paths.
 */
#include "kvn/alias.hpp"

#include "kvn/skein.hpp"

#include "id_grammar.hpp"

#include <cstring>

namespace kvn {

namespace {

// Each call uses a fresh context on the stack, so concurrent hashes share no state.
id hash_bytes(const void * bytes, std::size_t count) noexcept
{
    skein256_context ctx;
    skein256_init(ctx, 256);
    skein256_update(ctx, bytes, count);
    std::uint8_t digest[32];
    skein256_final(ctx, digest);
    return id_from_digest(digest);
}

struct tag_link_parser : boost::spirit::qi::grammar<const char *, id()>
{
    tag_link_parser() : tag_link_parser::base_type(start, "kvn tag link parser")
    {
        namespace qi = boost::spirit::qi;
        detail::define_exact_id_rule(exact);
        // A link is the fixed prefix, an id that is parsed and then dropped, a dot, the id that is
        // kept, and the ".tag" suffix.
        start = qi::lit("\xC0\x80" "tag.") >> qi::omit[exact] >> '.' >> exact >> ".tag";
    }

    boost::spirit::qi::rule<const char *, id()> exact;
    boost::spirit::qi::rule<const char *, id()> start;
};

} // namespace

std::size_t alias_hash_size(const char * alias) noexcept
{
    if (!alias) return 0;
    // The count includes the terminator, so "ab" hashes 3 bytes. A null alias hashes zero bytes.
    return ::strnlen(alias, max_alias_length) + 1;
}

id id_from_digest(const std::uint8_t (&digest)[32]) noexcept
{
    std::uint64_t words[4];
    for (int w = 0; w < 4; ++w)
    {
        std::uint64_t v = 0;
        // Byte 8w + 7 goes in first and ends up most significant, so each word reads its eight
        // digest bytes little-endian: 01 00 00 00 00 00 00 00 gives 1.
        for (int b = 7; b >= 0; --b) v = (v << 8) | digest[8 * w + b];
        words[w] = v;
    }
    return id{words[0], words[1], words[2], words[3]};
}

id alias_hash(const char * alias) noexcept
{
    return hash_bytes(alias, alias_hash_size(alias));
}

id alias_hash(const std::string & alias) noexcept
{
    // c_str() guarantees the NUL after the last byte.
    return hash_bytes(alias.c_str(), alias.size() + 1);
}

bool parse_tag_link(const char * first, const char * last, id & out)
{
    // The parser is built once, on the first call, and is then reused by every call.
    static const tag_link_parser parser;

    id entry;
    if (!boost::spirit::qi::parse(first, last, parser, entry)) return false;
    out = entry;
    return true;
}

} // namespace kvn
