/*
 * Checks the mapping of names such as en-US to POSIX names such as en_US.UTF-8, and the setting of
 * the process locale from them. posix_locale_name writes into the caller's buffer and fails on a
 * null name or when the result and its terminator do not fit. set_locale falls back to C.UTF-8
 * when the mapped locale cannot be set. The fixture puts LC_ALL back to C after each test.
 */
#include "kvn/platform/locale.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

TEST(posix_locale_name, maps_windows_names_and_keeps_posix_ones)
{
    struct
    {
        const char * given;
        const char * expected;
    } const cases[] = {
        {"en-US", "en_US.UTF-8"},
        {"de-DE", "de_DE.UTF-8"},
        {"en_US.UTF-8", "en_US.UTF-8"},
        {"C.UTF-8", "C.UTF-8"},
        {"C", "C"},
        {"", ""},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.given);
        char out[64];
        ASSERT_TRUE(kvn::platform::posix_locale_name(c.given, out, sizeof(out)));
        EXPECT_STREQ(out, c.expected);
    }
}

TEST(posix_locale_name, refuses_what_does_not_fit)
{
    char out[11];
    EXPECT_FALSE(kvn::platform::posix_locale_name("en-US", out, sizeof(out)));   // needs 12
    char exact[12];
    EXPECT_TRUE(kvn::platform::posix_locale_name("en-US", exact, sizeof(exact)));
    EXPECT_FALSE(kvn::platform::posix_locale_name(nullptr, exact, sizeof(exact)));
}

class set_locale_test : public ::testing::Test
{
protected:
    ~set_locale_test() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(set_locale_test, sets_the_mapped_locale_or_falls_back_to_c_utf8)
{
    ASSERT_TRUE(kvn::platform::set_locale("en-US"));
    const std::string now = std::setlocale(LC_ALL, nullptr);
    // Either result passes, because en_US.UTF-8 may not be installed on the machine running the
    // test.
    EXPECT_TRUE(now == "en_US.UTF-8" || now == "C.UTF-8") << now;
}

TEST_F(set_locale_test, unknown_locale_falls_back_to_c_utf8)
{
    ASSERT_TRUE(kvn::platform::set_locale("xx-QQ"));
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C.UTF-8");
}

TEST_F(set_locale_test, null_name_fails_and_changes_nothing)
{
    std::setlocale(LC_ALL, "C");
    EXPECT_FALSE(kvn::platform::set_locale(nullptr));
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
}

} // namespace
