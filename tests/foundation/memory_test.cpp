// How large blocks of the C library go back to the system once the process has asked for it, or
// once it rests after they went back.

#include "kvn/sys/memory.hpp"
#include "kvn/sys/memory_budget.hpp"

#include "log_capture.hpp"
#include "../shared/sanitizers.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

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

// Blocks the size of a static file's reply, each followed by a small one still in use (a connection
// that came meanwhile): freed, their pages stay in the heap, which gives back only its free end.
// Once a charge of such a block goes back and the process rests, the pages go back to the system.
TEST(memory_rest, large_blocks_freed_among_small_ones_go_back_once_the_process_rests)
{
#if defined(KVN_TEST_ADDRESS_SANITIZER) || defined(KVN_TEST_THREAD_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#else
    const auto resident_bytes = [] {
        std::size_t size = 0;
        std::size_t resident = 0;
        std::ifstream("/proc/self/statm") >> size >> resident;
        return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    };
    kvn::sys::map_large_blocks(); // as a server does: these blocks come from the heap
    constexpr std::size_t count = 48;
    constexpr std::size_t block = std::size_t{2} << 20;
    constexpr std::size_t all = count * block;
    std::vector<void *> large;
    std::vector<void *> small;
    for (std::size_t i = 0; i < count; ++i)
    {
        large.push_back(std::malloc(block));
        ASSERT_NE(large.back(), nullptr);
        std::memset(large.back(), 1, block);
        small.push_back(std::malloc(64));
    }
    asm volatile("" : : "g"(large.data()) : "memory");
    const std::size_t filled = resident_bytes();
    for (void * p : large) std::free(p);

    // The budget of the replies: each block was charged there while a reply held it.
    const auto replies = std::make_shared<kvn::sys::memory_budget>(std::size_t{1} << 30, nullptr,
                                                                   kvn::sys::memory_budget::shared);
    for (std::size_t i = 0; i < count; ++i) kvn::sys::memory_charge(replies, block).reset();

    EXPECT_TRUE(kvn::test::eventually([&] { return resident_bytes() + all / 2 <= filled; }, std::chrono::seconds(30)))
        << "resident " << (resident_bytes() >> 20) << " MiB, " << (filled >> 20) << " MiB with the blocks in use";
    for (void * p : small) std::free(p);
#endif
}

} // namespace
