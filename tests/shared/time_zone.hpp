#pragma once

// For tests that read or write local times: the process's time zone is pinned for a while, and the
// zone it had comes back after it, whatever the test did.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kvn::testing {

// Keeps the process's zone, and puts it back when it goes.
class saved_time_zone
{
public:
    saved_time_zone()
    {
        if (const char * tz = std::getenv("TZ")) _saved = tz;
    }
    ~saved_time_zone()
    {
        if (_saved) ::setenv("TZ", _saved->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    saved_time_zone(const saved_time_zone &) = delete;
    saved_time_zone & operator=(const saved_time_zone &) = delete;

    static void use(const char * tz)
    {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

private:
    std::optional<std::string> _saved;
};

// A fixture whose cases each pin the zone they need with use().
class pinned_time_zone : public ::testing::Test
{
protected:
    void SetUp() override { _saved.emplace(); }
    void TearDown() override { _saved.reset(); }
    static void use(const char * tz) { saved_time_zone::use(tz); }

private:
    std::optional<saved_time_zone> _saved;
};

} // namespace kvn::testing
