/*
 * These tests pin down the byte buffer's storage rules. Contents up to 32 bytes live inline and
 * larger ones in a heap block, and a heap block is kept once taken, even when the size drops. A
 * failed allocation leaves the buffer empty instead of throwing, and a move copies inline bytes
 * but hands over a heap block. The shared-buffer makers are checked for their size, the trailing
 * NUL of the string form, and a published pointer outliving its maker.
 */
#include "kvn/buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

// Copies the live bytes out so that whole contents can be compared with ==.
std::vector<std::uint8_t> contents(const kvn::byte_buffer & b)
{
    return {b.begin(), b.end()};
}

void fill(kvn::byte_buffer & b, std::uint8_t first)
{
    // Writes first, first+1 and so on, so a test can tell which bytes survived a resize; the cast
    // wraps after 255.
    for (std::size_t i = 0; i < b.size(); ++i) b.data()[i] = static_cast<std::uint8_t>(first + i);
}

TEST(ByteBuffer, DefaultIsEmptyWithoutStorage)
{
    kvn::byte_buffer b;
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_FALSE(b.on_heap());
}

TEST(ByteBuffer, SmallContentsStayInline)
{
    kvn::byte_buffer b;
    b.resize(32);
    EXPECT_EQ(b.size(), 32u);
    EXPECT_FALSE(b.on_heap());

    kvn::byte_buffer c;
    // 33 is one past the inline capacity of 32 seen above, the smallest size that goes to the
    // heap.
    c.resize(33);
    EXPECT_EQ(c.size(), 33u);
    EXPECT_TRUE(c.on_heap());
}

TEST(ByteBuffer, GrowingPastInlineMovesTheBytesToTheHeap)
{
    kvn::byte_buffer b;
    b.resize(10);
    fill(b, 1);
    b.resize(40);
    ASSERT_EQ(b.size(), 40u);
    EXPECT_TRUE(b.on_heap());
    for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(b.data()[i], i + 1);
}

TEST(ByteBuffer, GrowingAnInlineBufferWithinInlineKeepsItsBytes)
{
    kvn::byte_buffer b;
    b.resize(5);
    fill(b, 7);
    b.resize(20);
    EXPECT_FALSE(b.on_heap());
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(b.data()[i], i + 7);
}

TEST(ByteBuffer, HeapBlockIsKeptWhenCutAndGrownAgain)
{
    kvn::byte_buffer b;
    b.resize(100);
    fill(b, 3);
    // Shrinking to zero keeps the block and its bytes, so the resize to 10 below exposes the old
    // 3, 4, 5 and on again.
    b.resize(0);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_TRUE(b.on_heap());
    b.resize(10);
    EXPECT_TRUE(b.on_heap());
    for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(b.data()[i], i + 3);
    // Growing a heap block keeps the bytes whatever the new size.
    b.resize(5000);
    ASSERT_EQ(b.size(), 5000u);
    for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(b.data()[i], i + 3);
}

TEST(ByteBuffer, FailedAllocationLeavesAnEmptyBuffer)
{
    // Half the address range can never be allocated, so each resize below fails. The three buffers
    // start empty, inline and on the heap, and each ends with size 0; the inline one also has no
    // data pointer and the heap one no block.
    const std::size_t impossible = std::numeric_limits<std::size_t>::max() / 2;

    kvn::byte_buffer fresh;
    fresh.resize(impossible);
    EXPECT_EQ(fresh.size(), 0u);

    kvn::byte_buffer inline_bytes;
    inline_bytes.resize(8);
    inline_bytes.resize(impossible);
    EXPECT_EQ(inline_bytes.size(), 0u);
    EXPECT_EQ(inline_bytes.data(), nullptr);

    kvn::byte_buffer heap;
    heap.resize(100);
    heap.resize(impossible);
    EXPECT_EQ(heap.size(), 0u);
    EXPECT_FALSE(heap.on_heap());
}

TEST(ByteBuffer, MoveCopiesInlineBytesAndTakesHeapBlocks)
{
    kvn::byte_buffer small;
    small.resize(4);
    fill(small, 9);
    kvn::byte_buffer moved_small(std::move(small));
    EXPECT_EQ(contents(moved_small), (std::vector<std::uint8_t>{9, 10, 11, 12}));
    EXPECT_FALSE(moved_small.on_heap());
    // The moved-from buffer is left with no size and no storage, even though its bytes were only
    // copied.
    EXPECT_EQ(small.size(), 0u);
    EXPECT_EQ(small.data(), nullptr);

    kvn::byte_buffer big;
    big.resize(64);
    fill(big, 0);
    const std::uint8_t * block = big.data();
    kvn::byte_buffer moved_big;
    moved_big.resize(3);
    moved_big = std::move(big);
    // The same pointer shows the heap block was handed over whole; the target's own 3 earlier
    // bytes are dropped.
    EXPECT_EQ(moved_big.data(), block);
    EXPECT_EQ(moved_big.size(), 64u);
    EXPECT_EQ(big.size(), 0u);
    EXPECT_FALSE(big.on_heap());
}

TEST(ByteBuffer, ReleaseFreesAndEmpties)
{
    kvn::byte_buffer b;
    b.resize(50);
    b.release();
    EXPECT_EQ(b.size(), 0u);
    EXPECT_FALSE(b.on_heap());
    // After release the buffer can be sized again from nothing.
    b.resize(2);
    EXPECT_EQ(b.size(), 2u);
}

TEST(SharedBuffer, FromStringAppendsANul)
{
    auto abc = kvn::make_shared_buffer_from_string("abc");
    // The string form stores the characters and then one NUL, so "" yields a single byte and 100
    // characters yield 101.
    EXPECT_EQ(contents(*abc), (std::vector<std::uint8_t>{0x61, 0x62, 0x63, 0x00}));
    auto empty = kvn::make_shared_buffer_from_string("");
    EXPECT_EQ(contents(*empty), (std::vector<std::uint8_t>{0x00}));
    const std::string long_text(100, 'x');
    auto big = kvn::make_shared_buffer_from_string(long_text);
    ASSERT_EQ(big->size(), 101u);
    EXPECT_EQ(std::memcmp(big->data(), long_text.data(), 100), 0);
    EXPECT_EQ(big->data()[100], 0);
}

TEST(SharedBuffer, MadeToSize)
{
    EXPECT_EQ(kvn::allocate_shared_buffer(0)->size(), 0u);
    EXPECT_EQ(kvn::allocate_shared_buffer(2)->size(), 2u);
    EXPECT_EQ(kvn::allocate_shared_buffer(4096)->size(), 4096u);
    EXPECT_EQ(kvn::make_empty_shared_buffer()->size(), 0u);
    // On failure make_result_buffer may give null or a zero-size buffer, which is why the check
    // below accepts either.
    auto result = kvn::make_result_buffer(248);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->size(), 248u);

    // The bytes cannot be had: the buffer comes back with size 0 for the caller to notice.
    EXPECT_EQ(kvn::allocate_shared_buffer(std::numeric_limits<std::size_t>::max() / 2)->size(), 0u);
    auto failed = kvn::make_result_buffer(std::numeric_limits<std::size_t>::max() / 2);
    EXPECT_TRUE(failed == nullptr || failed->size() == 0u);
}

TEST(SharedBuffer, PublishedBufferOutlivesItsMaker)
{
    kvn::shared_buffer published;
    {
        auto b = kvn::allocate_shared_buffer(40);
        fill(*b, 1);
        published = b;
    }
    // A use count of 1 after the maker's scope shows published is now the only owner. Byte 39
    // still holds 40 because fill started at 1.
    ASSERT_EQ(published.use_count(), 1);
    EXPECT_EQ(published->data()[39], 40);
}

} // namespace
