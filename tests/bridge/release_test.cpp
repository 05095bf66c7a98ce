/*
 * Checks that release_api_buffer drops a buffer from a handle's tracker only when the handle's
 * leading word marks it live. It also checks that the registry accessor it is given is called only
 * in that case. Each test hands out NUL-terminated texts into the fake's tracker and keeps a weak
 * pointer to each one, so that freeing can be observed.
 */
#include "kvn/www/release.hpp"

#include "kvn/buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

using kvn::client::handle;
using kvn::client::tracker;

// Stands in for a client handle: the live-handle word first, then the registry.
struct fake_handle
{
    // The tests overwrite this word to turn the same object into a destroyed or unknown handle.
    std::uint32_t magic{kvn::client::handle_magic};
    tracker registry;

    handle * as_handle() { return reinterpret_cast<handle *>(this); }
};

// Counts the look-ups of the registry, which must happen only for a live handle.
struct registry_of_fake
{
    int * calls;
    tracker & operator()(handle & h) const
    {
        ++*calls;
        return reinterpret_cast<fake_handle &>(h).registry;
    }
};

struct handed_out
{
    const void * address;
    // This expires only when the tracker drops its owning pointer, because the tracker holds the
    // only strong reference once it has been handed out.
    std::weak_ptr<const kvn::byte_buffer> watch;
};

// A text with its terminating NUL, handed out as the library hands out a node document.
handed_out hand_out_text(tracker & t, const std::string & text)
{
    kvn::shared_buffer b = kvn::make_shared_buffer_from_string(text);
    // The size is the text plus its terminating NUL, for example 21 + 1 for the node document.
    EXPECT_EQ(b->size(), text.size() + 1);
    const void * address = b->data();
    std::weak_ptr<const kvn::byte_buffer> watch = b;
    // Moved in so that the tracker becomes the sole owner, which the expiry checks depend on.
    t.track(address, std::move(b));
    return {address, watch};
}

TEST(release, a_live_handle_gives_the_buffer_back_once)
{
    fake_handle h;
    int calls = 0;
    const handed_out document = hand_out_text(h.registry, R"({"node_id":"1-2-3-4"})");
    const handed_out content = hand_out_text(h.registry, std::string(100, 'c'));
    ASSERT_EQ(h.registry.size(), 2u);

    kvn::www::release_api_buffer(h.as_handle(), document.address, registry_of_fake{&calls});
    // Exactly one registry look-up for a live handle.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(document.watch.expired());
    EXPECT_FALSE(content.watch.expired());
    EXPECT_EQ(h.registry.size(), 1u);
    EXPECT_EQ(h.registry.buffers().size(), 1u);

    // Again, and an address the library never handed out: nothing changes.
    kvn::www::release_api_buffer(h.as_handle(), document.address, registry_of_fake{&calls});
    // This address was never tracked, so releasing it must leave the tracker as it is.
    const std::string own = "the caller's own buffer";
    kvn::www::release_api_buffer(h.as_handle(), own.data(), registry_of_fake{&calls});
    kvn::www::release_api_buffer(h.as_handle(), nullptr, registry_of_fake{&calls});
    EXPECT_FALSE(content.watch.expired());
    EXPECT_EQ(h.registry.size(), 1u);

    kvn::www::release_api_buffer(h.as_handle(), content.address, registry_of_fake{&calls});
    EXPECT_TRUE(content.watch.expired());
    EXPECT_EQ(h.registry.size(), 0u);
    EXPECT_EQ(h.registry.buffers().size(), 0u);
}

TEST(release, an_invalid_handle_is_skipped_without_reaching_its_registry)
{
    fake_handle h;
    int calls = 0;
    const handed_out document = hand_out_text(h.registry, "{}");

    kvn::www::release_api_buffer(nullptr, document.address, registry_of_fake{&calls});
    // These cover a destroyed handle, a zeroed word and an arbitrary other word, all of which
    // differ from the live value.
    for (const std::uint32_t word : {kvn::client::handle_destroyed_magic, 0u, 0x3713140Bu})
    {
        h.magic = word;
        kvn::www::release_api_buffer(h.as_handle(), document.address, registry_of_fake{&calls});
    }
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(document.watch.expired());
    EXPECT_EQ(h.registry.size(), 1u);

    // Restoring the live word shows that the earlier skips came from the word alone.
    h.magic = kvn::client::handle_magic;
    kvn::www::release_api_buffer(h.as_handle(), document.address, registry_of_fake{&calls});
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(document.watch.expired());
}

} // namespace
