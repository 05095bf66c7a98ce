#include "kvn/platform/backtrace.hpp"

#include <gtest/gtest.h>

#include <string>

// Outside any unnamed namespace: programs export their symbols, so these have names.
namespace kvn_backtrace_test {

__attribute__((noinline)) std::size_t capture_here(void ** frames, std::size_t capacity)
{
    const std::size_t n = kvn::platform::capture_backtrace(frames, capacity);
    asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
    return n;
}

__attribute__((noinline)) int exported_function(int x)
{
    asm volatile("");
    return x + 1;
}

} // namespace kvn_backtrace_test

extern "C" __attribute__((noinline)) int kvn_backtrace_test_c_function(int x)
{
    asm volatile("");
    return x * 2;
}

namespace {

TEST(capture_backtrace, returns_the_callers_innermost_first_within_capacity)
{
    kvn::platform::preload_backtrace();
    void * frames[64] = {};
    const std::size_t n = kvn_backtrace_test::capture_here(frames, 64);
    ASSERT_GE(n, 2u);
    // The capturing function itself comes first (after a sanitizer's interceptor, if any), then
    // its caller.
    std::size_t first = 0;
    while (first < n && kvn::platform::symbol_name(frames[first]) != "kvn::platform::capture_backtrace(void**, unsigned long)")
    {
        ++first;
    }
    ASSERT_LE(first, 1u);
    ASSERT_LT(first + 1, n);
    EXPECT_EQ(kvn::platform::symbol_name(frames[first + 1]), "kvn_backtrace_test::capture_here(void**, unsigned long)");

    void * two[2] = {};
    EXPECT_EQ(kvn_backtrace_test::capture_here(two, 2), 2u);
    EXPECT_EQ(kvn::platform::capture_backtrace(nullptr, 4), 0u);
    EXPECT_EQ(kvn::platform::capture_backtrace(two, 0), 0u);
}

TEST(symbol_name, demangles_exported_symbols_and_is_empty_for_unknown_addresses)
{
    const auto address = reinterpret_cast<const void *>(&kvn_backtrace_test::exported_function);
    EXPECT_EQ(kvn::platform::symbol_name(address), "kvn_backtrace_test::exported_function(int)");
    EXPECT_EQ(kvn::platform::symbol_name(nullptr), "");
    EXPECT_EQ(kvn::platform::symbol_name(reinterpret_cast<const void *>(0x10)), "");
    // A C symbol keeps its name.
    EXPECT_EQ(kvn::platform::symbol_name(reinterpret_cast<const void *>(&kvn_backtrace_test_c_function)),
              "kvn_backtrace_test_c_function");
}

} // namespace
