#pragma once

// A fixture for tests that read or write local times: each case pins the time zone it needs with
// use(), and the process's own zone comes back after it, whatever the case did.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kvn::testing {

class pinned_time_zone : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const char * tz = std::getenv("TZ")) _saved = tz;
    }
    void TearDown() override
    {
        if (_saved) ::setenv("TZ", _saved->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    static void use(const char * tz)
    {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

private:
    std::optional<std::string> _saved;
};

} // namespace kvn::testing
