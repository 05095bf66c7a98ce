#include "kvn/log/repeat_limit.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvn::log::level;
using kvn::log::repeat_limit;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A steady-clock reading well away from zero.
constexpr nanoseconds start = seconds(1000);

struct taken
{
    std::string format; // "<other kinds>" for the shared place
    level kind_level;
    std::uint64_t count;
};

std::vector<taken> take(repeat_limit & limit)
{
    std::vector<taken> out;
    limit.take_left_out([&](const repeat_limit::left_out & r) {
        out.push_back(taken{r.format ? r.format : "<other kinds>", r.kind_level, r.count});
    });
    return out;
}

// How many of `n` lines of one kind, made at `at`, are written.
int admitted(repeat_limit & limit, const char * kind, int n, nanoseconds at)
{
    int written = 0;
    for (int i = 0; i < n; ++i) written += limit.admit(kind, kind, level::warning, at) ? 1 : 0;
    return written;
}

TEST(repeat_limit, a_kind_writes_its_first_lines_at_once_then_one_a_second)
{
    // The repeat limit is a table of some 16 KB: off the stack.
    const auto limit = std::make_unique<repeat_limit>();
    const char * kind = "refused {}";
    struct step
    {
        nanoseconds at;
        int lines;
        int written;
    };
    const std::vector<step> steps = {
        {start, 25, 10},                            // the burst, and no more
        {start + milliseconds(999), 5, 0},          // less than a period later: nothing
        {start + seconds(1), 5, 1},                 // one a second
        {start + seconds(3) + milliseconds(500), 5, 2}, // two more periods have passed
        {start + seconds(60), 30, 10},              // a quiet minute earns a burst, never more
    };
    int left_out = 0;
    for (const auto & s : steps)
    {
        EXPECT_EQ(admitted(*limit, kind, s.lines, s.at), s.written) << s.at.count();
        left_out += s.lines - s.written;
    }
    const auto reports = take(*limit);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].format, kind);
    EXPECT_EQ(reports[0].kind_level, level::warning);
    EXPECT_EQ(reports[0].count, static_cast<std::uint64_t>(left_out));
    // Counted anew after each take.
    EXPECT_TRUE(take(*limit).empty());
    EXPECT_EQ(admitted(*limit, kind, 3, start + seconds(60)), 0);
    EXPECT_EQ(take(*limit).at(0).count, 3u);
}

TEST(repeat_limit, kinds_are_counted_apart_and_named_by_their_first_line)
{
    const auto limit = std::make_unique<repeat_limit>();
    const char * flood = "parse error at {}";
    const char * other = "cluster gone: {}";
    EXPECT_EQ(admitted(*limit, flood, 1000, start), 10);
    // A flood of one kind does not take the first lines of another.
    EXPECT_EQ(admitted(*limit, other, 3, start), 3);

    // A kind named apart from its format: counted apart, reported with the format of its first line.
    static const char client_kind = 0;
    static const char cluster_kind = 0;
    for (int i = 0; i < 12; ++i) limit->admit(&client_kind, "shared {}", level::error, start);
    for (int i = 0; i < 11; ++i) limit->admit(&cluster_kind, "shared {}", level::warning, start);

    std::map<std::string, std::vector<std::uint64_t>> by_format;
    for (const auto & r : take(*limit))
    {
        by_format[r.format + "|" + std::string(kvn::log::level_name(r.kind_level))].push_back(r.count);
    }
    const std::map<std::string, std::vector<std::uint64_t>> expected = {
        {"parse error at {}|warning", {990}},
        {"shared {}|error", {2}},
        {"shared {}|warning", {1}},
    };
    EXPECT_EQ(by_format, expected);
}

TEST(repeat_limit, kinds_past_the_table_share_one_place)
{
    const auto limit = std::make_unique<repeat_limit>();
    // One byte per kind: every address is a kind of its own.
    std::vector<char> kinds(repeat_limit::max_kinds + 40);
    constexpr std::uint64_t rounds = 22;
    for (std::uint64_t round = 0; round < rounds; ++round)
    {
        for (char & k : kinds) limit->admit(&k, "many {}", level::warning, start);
    }
    // The first kinds to come have a place and a burst each; the others share the last place's.
    std::uint64_t own = 0;
    std::uint64_t shared = 0;
    for (const auto & r : take(*limit))
    {
        if (r.format == "<other kinds>")
            shared += r.count;
        else
            own += r.count;
    }
    const std::uint64_t places = repeat_limit::max_kinds - 1;
    const std::uint64_t others = kinds.size() - places;
    EXPECT_EQ(own, places * (rounds - repeat_limit::burst));
    EXPECT_EQ(shared, others * rounds - repeat_limit::burst);
}

TEST(repeat_limit, threads_racing_on_one_kind_share_one_burst)
{
    const auto limit = std::make_unique<repeat_limit>();
    constexpr int threads = 8;
    constexpr int each = 500;
    const char * kind = "raced {}";
    std::latch go(threads);
    std::vector<int> written(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back([&, t] {
            go.arrive_and_wait();
            written[t] = admitted(*limit, kind, each, start);
        });
    }
    for (auto & w : workers) w.join();
    int total = 0;
    for (const int w : written) total += w;
    EXPECT_EQ(total, 10);
    const auto reports = take(*limit);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].count, static_cast<std::uint64_t>(threads * each - 10));
}

} // namespace
