// How large blocks of the C library go back to the system once the process has asked for it.

#include "kvn/sys/memory.hpp"

#include "../shared/sanitizers.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

// A block the size of a million-row select's compressed reply, freed and made again, as selects
// that follow each other do: each time it is mapped on its own, never left in a heap after the
// first one is freed (which, left to itself, the library does from the second on).
TEST(map_large_blocks, a_large_block_is_mapped_on_its_own_however_many_came_before)
{
#if defined(KVN_TEST_ADDRESS_SANITIZER) || defined(KVN_TEST_THREAD_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#else
    kvn::sys::map_large_blocks();
    constexpr std::size_t bytes = std::size_t{11} << 20;
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        const std::size_t mapped_before = mallinfo2().hblkhd;
        void * block = std::malloc(bytes);
        ASSERT_NE(block, nullptr);
        std::memset(block, 1, bytes);
        // Seen by the compiler as used: the block is really made, filled and freed.
        asm volatile("" : : "g"(block) : "memory");
        EXPECT_GE(mallinfo2().hblkhd, mapped_before + bytes);
        std::free(block);
        EXPECT_EQ(mallinfo2().hblkhd, mapped_before);
    }
#endif
}

} // namespace
