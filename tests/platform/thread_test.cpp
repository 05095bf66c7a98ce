/*
 * Checks set_thread_name by running it on a fresh std::thread and reading the name back through
 * pthread_getname_np. Names of fifteen characters or fewer are kept, including the empty name.
 * Longer names keep only their first fifteen characters. A null name is refused and leaves the
 * current name as it was.
 */
#include "kvn/platform/thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>

namespace {

std::string name_of_this_thread()
{
    // 64 bytes is more than a Linux thread name can hold (15 characters plus the terminator), so
    // the name read back is never cut by this buffer.
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(set_thread_name, names_the_calling_thread_cut_to_fifteen_characters)
{
    struct
    {
        const char * given;
        const char * expected;
    } const cases[] = {
        {"writer", "writer"},
        {"exactly15chars_", "exactly15chars_"},
        {"kvn multiplexer thread", "kvn multiplexer"},
        {"", ""},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.given);
        std::string seen;
        bool ok = false;
        // Each case names its own short-lived thread, so the test runner's thread keeps its name,
        // and join() finishes the writes to ok and seen before the checks read them.
        std::thread([&] {
            ok = kvn::platform::set_thread_name(c.given);
            seen = name_of_this_thread();
        }).join();
        EXPECT_TRUE(ok);
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(set_thread_name, refuses_a_null_name)
{
    std::thread([] {
        const std::string before = name_of_this_thread();
        EXPECT_FALSE(kvn::platform::set_thread_name(nullptr));
        EXPECT_EQ(name_of_this_thread(), before);
    }).join();
}

} // namespace
