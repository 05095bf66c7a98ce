#include "kvn/www/routes/release.hpp"

#include "kvn/buffer.hpp"
#include "kvn/client/core/handle.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace {

using kvn::client::handle;
using kvn::client::tracker;

// Counts the look-ups of the handle's registry, which must happen only for a live handle.
struct registry_of_handle
{
    int * calls;
    tracker & operator()(handle & h) const
    {
        ++*calls;
        return h.tracker();
    }
};

struct handed_out
{
    const void * address;
    std::weak_ptr<const kvn::byte_buffer> watch;
};

// A text with its terminating NUL, handed out as the library hands out a node document.
handed_out hand_out_text(tracker & t, const std::string & text)
{
    kvn::shared_buffer b = kvn::make_shared_buffer_from_string(text);
    EXPECT_EQ(b->size(), text.size() + 1);
    const void * address = b->data();
    std::weak_ptr<const kvn::byte_buffer> watch = b;
    t.track(address, std::move(b));
    return {address, watch};
}

class release : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(release, a_live_handle_gives_the_buffer_back_once)
{
    handle h(5);
    tracker & registry = h.tracker();
    int calls = 0;
    const handed_out document = hand_out_text(registry, R"({"node_id":"1-2-3-4"})");
    const handed_out content = hand_out_text(registry, std::string(100, 'c'));
    ASSERT_EQ(registry.size(), 2u);

    kvn::www::release_api_buffer(&h, document.address, registry_of_handle{&calls});
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(document.watch.expired());
    EXPECT_FALSE(content.watch.expired());
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.buffers().size(), 1u);

    // Again, and an address the library never handed out: nothing changes.
    kvn::www::release_api_buffer(&h, document.address, registry_of_handle{&calls});
    const std::string own = "the caller's own buffer";
    kvn::www::release_api_buffer(&h, own.data(), registry_of_handle{&calls});
    kvn::www::release_api_buffer(&h, nullptr, registry_of_handle{&calls});
    EXPECT_FALSE(content.watch.expired());
    EXPECT_EQ(registry.size(), 1u);

    kvn::www::release_api_buffer(&h, content.address, registry_of_handle{&calls});
    EXPECT_TRUE(content.watch.expired());
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.buffers().size(), 0u);
}

TEST_F(release, an_invalid_handle_is_skipped_without_reaching_its_registry)
{
    int calls = 0;

    // A handle destroyed in place (its storage still there), and memory whose first word is the
    // live magic but that never held a handle.
    alignas(handle) unsigned char storage[sizeof(handle)];
    auto * dead = ::new (storage) handle(5);
    dead->~handle();
    alignas(handle) std::uint32_t look_alike[sizeof(handle) / sizeof(std::uint32_t)] = {kvn::client::handle_magic};

    tracker elsewhere;
    const handed_out document = hand_out_text(elsewhere, "{}");
    for (handle * h : {static_cast<handle *>(nullptr), dead, reinterpret_cast<handle *>(look_alike)})
    {
        kvn::www::release_api_buffer(h, document.address, registry_of_handle{&calls});
    }
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(document.watch.expired());
    EXPECT_EQ(elsewhere.size(), 1u);
}

} // namespace
