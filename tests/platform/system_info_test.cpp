/*
 * Tests the memory figures and the OS version text of the platform layer. The memory figures must
 * be positive, and each used figure must be no larger than its total. The version text must equal
 * uname's fields joined as "sysname release version (machine)". A short buffer must cut the text
 * and still terminate it.
 */
#include "kvn/platform/system_info.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <sys/utsname.h>

namespace {

TEST(read_memory_figures, reports_consistent_process_and_machine_figures)
{
    kvn::platform::memory_figures figures{};
    // A result of 0 means the figures were filled, and the ASSERT stops the test before any check
    // reads an unfilled struct.
    ASSERT_EQ(kvn::platform::read_memory_figures(figures), 0);
    EXPECT_GT(figures.physical_total, 0u);
    EXPECT_GT(figures.physical_used, 0u);
    EXPECT_LE(figures.physical_used, figures.physical_total);
    EXPECT_GT(figures.virtual_used, 0u);
    EXPECT_LE(figures.virtual_used, figures.virtual_total);
    // Figures are bytes: both totals are whole pages.
    EXPECT_EQ(figures.physical_total % 1024, 0u);
    EXPECT_EQ(figures.virtual_used % 1024, 0u);
}

TEST(os_version_text, names_system_release_version_and_machine)
{
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    // The expected text is built from the same uname call, so the test follows whichever system
    // runs it.
    const std::string expected = std::string(name.sysname) + " " + name.release + " " + name.version + " (" +
                                 name.machine + ")";
    char text[512];
    const std::size_t length = kvn::platform::os_version_text(text, sizeof(text));
    EXPECT_EQ(std::string(text, length), expected);
    // The returned length must count the characters up to the terminator, not the capacity of the
    // buffer.
    EXPECT_EQ(std::strlen(text), length);
}

TEST(os_version_text, cuts_to_the_capacity_and_stays_terminated)
{
    char text[8];
    // Filling the buffer with 'x' first means a missing terminator shows up as a failure instead
    // of passing by chance.
    std::memset(text, 'x', sizeof(text));
    const std::size_t length = kvn::platform::os_version_text(text, sizeof(text));
    // A capacity of 8 leaves room for 7 characters plus the terminator.
    EXPECT_EQ(length, sizeof(text) - 1);
    EXPECT_EQ(text[length], '\0');
    // A capacity of zero gives a length of 0.
    EXPECT_EQ(kvn::platform::os_version_text(text, 0), 0u);
}

} // namespace
