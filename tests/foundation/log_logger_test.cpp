/*
 * Tests of the process logger and its outputs. A logger is made by the first init or start_logger
 * and reference-counted by later ones; each stop_logger drops one reference, and the last one
 * writes out everything queued. Records pass a threshold, go into a bounded queue and are written
 * by flush or by the writer's own timer; a full queue drops records and reports the count.
 * Repeated warnings and errors from one call site are limited, and outputs that cannot be written
 * are reported on standard error. Most tests use logged_test, whose TearDown releases every
 * reference; the plain TESTs must leave no logger behind.
 */
#include "kvn/log/logger.hpp"

#include "log_capture.hpp"

#include "kvn/sys/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvn::log::level;
using kvn::test::logged_test;
namespace fs = boost::filesystem;

// The exact sequence prefix0, prefix1, ... that is expected when every record arrives in order and
// none is missing.
std::vector<std::string> numbered(const std::string & prefix, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// rfind(prefix, 0) == 0 is a starts-with test; it keeps the logger's own announcements out of the
// comparison.
std::vector<std::string> texts_starting_with(const std::vector<kvn::test::file_line> & lines, const std::string & prefix)
{
    std::vector<std::string> out;
    for (const auto & l : lines)
    {
        if (l.text.rfind(prefix, 0) == 0) out.push_back(l.text);
    }
    return out;
}

TEST(log_logger, nothing_happens_without_a_logger)
{
    // Without a logger, write, flush and add_file_output do nothing, and even an empty path does
    // not throw, unlike when a logger exists.
    ASSERT_EQ(kvn::log::process_logger(), nullptr);
    kvn::log::write(level::panic, "no logger {}", 1);
    kvn::log::flush();
    kvn::log::add_file_output("");
    kvn::log::add_file_output("/nonexistent/never.log");
    EXPECT_FALSE(kvn::log::logs_at(level::panic));
    EXPECT_EQ(kvn::log::process_logger(), nullptr);
}

// Like texts_starting_with, but keeps the level and ids of each line.
std::vector<kvn::test::file_line> lines_starting_with(const std::vector<kvn::test::file_line> & lines,
                                                      const std::string & prefix)
{
    std::vector<kvn::test::file_line> out;
    for (const auto & l : lines)
    {
        if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
}

TEST_F(logged_test, records_below_the_threshold_are_dropped)
{
    start(level::info);
    EXPECT_EQ(kvn::log::process_logger()->threshold(), level::info);
    EXPECT_FALSE(kvn::log::logs_at(level::debug));
    EXPECT_TRUE(kvn::log::logs_at(level::info));
    EXPECT_TRUE(kvn::log::logs_at(level::panic));
    kvn::log::write(level::detailed, "m: detailed {}", 1);
    kvn::log::write(level::debug, "m: debug {}", 2);
    kvn::log::write(level::info, "m: info {}", 3);
    kvn::log::write(level::panic, "m: panic {}", 4);
    // Read as a signed byte, 200 is -56, which is below info, so the record is dropped.
    kvn::log::write(static_cast<level>(200), "m: below everything {}", 5);

    const auto all = lines();
    // The logger announces its file at info, with the full path.
    const auto announced = lines_starting_with(all, "will log to the file ");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].level + "|" + announced[0].text, "info|will log to the file " + log_file().string());
    const auto got = lines_starting_with(all, "m: ");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].level + "|" + got[0].text, "info|m: info 3");
    EXPECT_EQ(got[1].level + "|" + got[1].text, "panic|m: panic 4");
    // The ids written are this process's and this thread's, since write was called here.
    EXPECT_EQ(got[0].process_id, std::to_string(kvn::sys::current_process_id()));
    EXPECT_EQ(got[0].thread_id, std::to_string(kvn::sys::current_thread_id()));
}

// A threshold none of the six, as a configuration file may give one: compared as a signed byte,
// 255 (-1) and 128 let everything through, 9 and 127 nothing. The file's warning says as much.
TEST_F(logged_test, thresholds_outside_the_six_compare_as_signed_bytes)
{
    const struct
    {
        int bits;
        bool logged;
    } cases[] = {{255, true}, {128, true}, {9, false}, {127, false}};
    for (const auto & c : cases)
    {
        // 255 (-1) and 128 (-128) lie below every level, so everything passes; 9 and 127 lie above
        // panic, so not even panic passes.
        start(static_cast<level>(c.bits));
        EXPECT_EQ(kvn::log::logs_at(level::detailed), c.logged) << c.bits;
        EXPECT_EQ(kvn::log::logs_at(level::panic), c.logged) << c.bits;
        // Released each round, because a second start would only add a reference and keep the
        // first threshold.
        kvn::log::stop_logger();
        ASSERT_EQ(kvn::log::process_logger(), nullptr);
    }
}

TEST_F(logged_test, empty_and_malformed_messages_are_not_written_and_long_ones_are_cut)
{
    start();
    kvn::log::flush();
    // Counts the announcement lines already there.
    const auto before = lines().size();
    const std::string long_text(300, 'z');
    // An empty format and a format with more placeholders than arguments give no record; 300
    // characters are cut to 255, so only two lines are added.
    kvn::log::write(level::info, "");
    kvn::log::write(level::info, "{} {} {}", 1);
    kvn::log::write(level::error, "{}", long_text);
    kvn::log::write(level::info, "after");

    const auto got = kvn::test::texts(lines());
    ASSERT_EQ(got.size(), before + 2);
    EXPECT_EQ(got[before], long_text.substr(0, 255));
    EXPECT_EQ(got[before + 1], "after");
}

TEST_F(logged_test, a_flush_writes_every_queued_record_in_order)
{
    start(level::info);
    for (const int count : {2500, 1000, 999, 1})
    {
        const std::string prefix = "r" + std::to_string(count) + "-";
        for (int i = 0; i < count; ++i) kvn::log::write(level::info, "{}{}", prefix, i);
        // lines() flushes, so each count is written by its own flush, and in order.
        EXPECT_EQ(texts_starting_with(lines(), prefix), numbered(prefix, count)) << count;
    }
}

TEST_F(logged_test, each_producer_keeps_its_order)
{
    start(level::info);
    constexpr int producers = 4;
    constexpr int each = 600;
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t)
    {
        threads.emplace_back([t] {
            for (int i = 0; i < each; ++i) kvn::log::write(level::info, "p{}-{}", t, i);
        });
    }
    // Flushes race with the producers on purpose.
    for (int i = 0; i < 20; ++i) kvn::log::flush();
    // Lines of different threads may interleave, but each thread's own lines must come complete
    // and in order.
    for (auto & th : threads) th.join();

    const auto got = lines();
    for (int t = 0; t < producers; ++t)
    {
        const std::string prefix = "p" + std::to_string(t) + "-";
        EXPECT_EQ(texts_starting_with(got, prefix), numbered(prefix, each));
    }
}

TEST_F(logged_test, the_directory_and_file_are_created_by_the_first_flush)
{
    kvn::config::logger settings;
    settings.log_level = level::warning; // keeps "will log to the file" out: the file stays empty
    settings.flush_interval = std::chrono::seconds(3600);
    settings.log_directory = dir.path() / "a" / "b" / "c";
    kvn::log::init(program, settings);

    const fs::path file = settings.log_directory / "kvn_test.log";
    // init creates no directory; the first flush creates all three levels and the file.
    EXPECT_FALSE(fs::exists(settings.log_directory));
    kvn::log::flush();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(logged_test, the_file_is_named_after_the_program_in_the_directory)
{
    // With or without a trailing slash, the file lands at the same path.
    for (const std::string suffix : {"", "/"})
    {
        kvn::config::logger settings;
        settings.log_level = level::info;
        settings.log_directory = dir.path().string() + suffix;
        kvn::log::init("prog", settings);
        kvn::log::flush();
        const auto got = kvn::test::read_log(dir.path() / "prog.log");
        // back(), because each round's logger appends its own announcement to the same file.
        EXPECT_EQ(texts_starting_with(got, "will log to the file").back(),
                  "will log to the file " + (dir.path() / "prog.log").string())
            << suffix;
        kvn::log::stop_logger();
    }
}

TEST_F(logged_test, a_deleted_log_file_is_created_again)
{
    start(level::info);
    kvn::log::write(level::info, "first");
    kvn::log::flush();
    ASSERT_TRUE(fs::exists(log_file()));
    // Removes the directory and the file with it; the next flush makes both again, so the new file
    // holds only the later record.
    fs::remove_all(dir.path());

    kvn::log::write(level::info, "second");
    const auto got = kvn::test::texts(lines());
    EXPECT_EQ(got, std::vector<std::string>{"second"});
}

TEST_F(logged_test, a_file_that_cannot_be_opened_skips_that_output_only)
{
    start(level::info);
    // A directory where the file should be: opening fails, the other file output still works.
    const fs::path blocked = dir.path() / "blocked.log";
    fs::create_directories(blocked);
    // A directory as the path does not throw here; that output alone fails at each flush.
    kvn::log::add_file_output(blocked.string());
    kvn::log::write(level::info, "still written");
    const auto got = kvn::test::texts(lines());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "still written");
}

TEST_F(logged_test, an_empty_file_path_is_refused)
{
    start();
    try
    {
        // With a logger, an empty path throws invalid_argument, unlike the no-op without one.
        kvn::log::add_file_output("");
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument & e)
    {
        EXPECT_STREQ(e.what(), "An empty path is not a valid log output");
    }
}

TEST_F(logged_test, a_second_init_adds_a_reference_and_a_second_file_output)
{
    kvn::config::logger settings;
    settings.log_level = level::info;
    settings.flush_interval = std::chrono::seconds(3600);
    settings.log_directory = dir.path();
    settings.log_to_syslog = true;
    kvn::log::init(program, settings);
    kvn::log::flush();

    // The second init only adds a reference, so its settings do not replace the first ones.
    settings.log_level = level::panic; // ignored: the logger exists
    kvn::log::init(program, settings);
    EXPECT_EQ(kvn::log::process_logger()->threshold(), level::info);

    kvn::log::write(level::info, "twice");
    const auto got = lines();
    // Both file outputs name the same file, so each record appears in it twice.
    EXPECT_EQ(texts_starting_with(got, "twice"), (std::vector<std::string>{"twice", "twice"}));
    // The syslog warning comes once; "will log to the file" once per init, the second one
    // reaching both outputs.
    EXPECT_EQ(texts_starting_with(got, "logging to syslog").size(), 1u);
    // Three: the first init's announcement, and the second's written through both outputs.
    EXPECT_EQ(texts_starting_with(got, "will log to the file").size(), 3u);
    for (const auto & l : got)
    {
        if (l.text.rfind("logging to syslog", 0) == 0)
        {
            EXPECT_EQ(l.level, "warning");
            EXPECT_EQ(l.text, "logging to syslog is not supported by this platform");
        }
    }

    kvn::log::stop_logger();
    // Two inits made two references, so the first release leaves the logger in place.
    ASSERT_NE(kvn::log::process_logger(), nullptr);
    kvn::log::stop_logger();
    EXPECT_EQ(kvn::log::process_logger(), nullptr);
}

TEST_F(logged_test, the_last_release_writes_everything)
{
    start(level::info);
    // 1500 records are queued with no flush; the last release must write all of them before it
    // returns.
    for (int i = 0; i < 1500; ++i) kvn::log::write(level::info, "queued {}", i);
    kvn::log::stop_logger();
    ASSERT_EQ(kvn::log::process_logger(), nullptr);

    const auto got = kvn::test::read_log(log_file());
    EXPECT_EQ(texts_starting_with(got, "queued "), numbered("queued ", 1500));
    ASSERT_FALSE(got.empty());
    // The stop message is the last line the logger writes.
    EXPECT_EQ(got.back().text, "asynchronous logger task service stopped");

    // A later start makes a fresh logger.
    start(level::info);
    kvn::log::write(level::info, "again");
    EXPECT_EQ(kvn::test::texts(lines()).back(), "again");
}

TEST(log_logger, concurrent_starts_make_one_logger_with_a_reference_each)
{
    constexpr int starters = 8;
    for (int round = 0; round < 30; ++round)
    {
        ASSERT_EQ(kvn::log::process_logger(), nullptr);
        std::latch go(starters);
        std::vector<std::thread> threads;
        for (int t = 0; t < starters; ++t)
        {
            // The latch makes all eight threads call start_logger together, and thirty rounds
            // repeat the race.
            threads.emplace_back([&go] {
                go.arrive_and_wait();
                kvn::log::start_logger(level::info, std::chrono::seconds(3600));
            });
        }
        for (auto & th : threads) th.join();

        // Every start but the first only added a reference.
        for (int i = 1; i < starters; ++i)
        {
            kvn::log::stop_logger();
            ASSERT_NE(kvn::log::process_logger(), nullptr) << "round " << round << ", release " << i;
        }
        kvn::log::stop_logger();
        ASSERT_EQ(kvn::log::process_logger(), nullptr) << "round " << round;
    }
}

// Threads that log (and flush every `flush_every` calls, when not 0) until stopped, counting
// their calls; stopped and joined at the latest when the object goes.
class busy_producers
{
public:
    // Each thread writes until stopped. i % flush_every is 0 when i is 0, so with flush_every 64 a
    // thread flushes on calls 0, 64, 128 and so on.
    busy_producers(int count, int flush_every)
    {
        for (int t = 0; t < count; ++t)
        {
            _threads.emplace_back([this, t, flush_every] {
                for (int i = 0; !_done.load(); ++i)
                {
                    kvn::log::write(level::info, "busy {} {}", t, i);
                    if (flush_every != 0 && i % flush_every == 0) kvn::log::flush();
                    // The counter grows only after write and flush have returned, so
                    // wait_for_calls counts whole calls.
                    _calls.fetch_add(1);
                }
            });
        }
    }
    // Stops in the destructor, so the threads are joined even when an ASSERT leaves the test
    // early.
    ~busy_producers() { stop(); }

    busy_producers(const busy_producers &) = delete;
    busy_producers & operator=(const busy_producers &) = delete;

    // Returns once the threads have made `n` more calls.
    void wait_for_calls(std::uint64_t n) const
    {
        // The target is relative and counts calls from all threads together.
        const std::uint64_t target = _calls.load() + n;
        while (_calls.load() < target) std::this_thread::yield();
    }

    void stop()
    {
        // Each thread checks _done at the top of its loop, so it ends its current call before it
        // stops.
        _done = true;
        for (auto & th : _threads)
        {
            // The joinable check lets stop run twice, once explicitly and once from the
            // destructor.
            if (th.joinable()) th.join();
        }
    }

private:
    std::atomic<bool> _done{false};
    std::atomic<std::uint64_t> _calls{0};
    std::vector<std::thread> _threads;
};

TEST_F(logged_test, the_last_release_is_safe_while_other_threads_log_and_flush)
{
    // The producers keep running through all hundred rounds, so each last release happens while
    // other threads are inside write or flush.
    busy_producers producers(4, 64);
    for (int round = 0; round < 100; ++round)
    {
        // Each logger lives while the other threads are in the middle of their calls.
        start(level::info);
        // Waiting for 200 calls makes sure this logger was in use before it is released.
        producers.wait_for_calls(200);
        kvn::log::stop_logger();
        ASSERT_EQ(kvn::log::process_logger(), nullptr);
    }
    // After the last release the calls still being made do nothing.
    const auto size = fs::file_size(log_file());
    producers.wait_for_calls(1000);
    producers.stop();
    // After the last release 1000 more calls change nothing in the file.
    EXPECT_EQ(fs::file_size(log_file()), size);
}

TEST_F(logged_test, a_full_queue_drops_records_and_the_next_flush_reports_them)
{
    constexpr std::size_t capacity = kvn::log::logger::max_queued_records;
    start(level::info);
    kvn::log::flush();
    const std::size_t before = lines().size();

    constexpr int extra = 250;
    // capacity + 250 writes with no flush: the first capacity records are kept and 250 are
    // dropped.
    for (std::size_t i = 0; i < capacity + extra; ++i) kvn::log::write(level::info, "q{}", i);
    kvn::log::flush();
    // The flush emptied the queue, so this record is accepted.
    kvn::log::write(level::info, "room again");

    const auto got = lines();
    // Before, the kept records, the report and "room again": capacity + 2 new lines.
    ASSERT_EQ(got.size(), before + capacity + 2);
    EXPECT_EQ(texts_starting_with(got, "q"), numbered("q", static_cast<int>(capacity)));
    // The report comes right after the kept records, at warning, and counts the 250 dropped.
    const auto & report = got[before + capacity];
    EXPECT_EQ(report.level + "|" + report.text, "warning|250 log records dropped: the log queue was full");
    EXPECT_EQ(got.back().text, "room again");
}

TEST_F(logged_test, a_flush_takes_only_what_was_queued_when_it_began)
{
    constexpr std::size_t capacity = kvn::log::logger::max_queued_records;
    start(level::info);
    const std::size_t before = lines().size();

    // The queue is full before the flush begins, and the producers refill it while it runs.
    busy_producers producers(4, 0);
    // Twice the capacity in calls, with no flush of their own, means the queue is full and
    // dropping before the flush begins.
    producers.wait_for_calls(2 * capacity);

    std::promise<void> flushed;
    std::thread flusher([&] {
        kvn::log::flush();
        flushed.set_value();
    });
    // A flush that chased the producers would not end while they run.
    const bool ended = flushed.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    producers.stop();
    flusher.join();
    EXPECT_TRUE(ended) << "the flush did not end while producers kept logging";

    // Nothing else flushed: the file holds that one flush, the full queue and the report.
    const auto got = kvn::test::read_log(log_file());
    // The one flush wrote the full queue and a report; the report's count is not fixed, since
    // producers kept dropping records while it ran.
    ASSERT_EQ(got.size(), before + capacity + 1);
    EXPECT_EQ(texts_starting_with(got, "busy ").size(), capacity);
    EXPECT_TRUE(std::regex_match(got.back().text, std::regex(R"(\d+ log records dropped: the log queue was full)")))
        << got.back().text;
}

TEST_F(logged_test, the_writer_flushes_on_its_own_even_with_a_zero_or_negative_interval)
{
    // Even with a zero or negative interval the writer still flushes by itself.
    for (const auto interval : {std::chrono::seconds(0), std::chrono::seconds(-3)})
    {
        start(level::info, interval);
        const std::string text = "unflushed " + std::to_string(interval.count());
        kvn::log::write(level::info, "{}", text);
        EXPECT_TRUE(kvn::test::eventually([&] {
            // Reads the file without flushing, so only the writer's own flush can make the text
            // appear.
            const auto got = kvn::test::texts(kvn::test::read_log(log_file()));
            return !got.empty() && got.back() == text;
        }));
        kvn::log::stop_logger();
    }
}

TEST_F(logged_test, outputs_can_be_added_while_the_writer_runs)
{
    start(level::info);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        int i = 0;
        while (!done.load())
        {
            kvn::log::write(level::info, "busy {}", i++);
            // Writes and flushes go on while outputs are added, so outputs are added while a batch
            // is being written.
            kvn::log::flush();
        }
    });
    std::vector<fs::path> files;
    for (int i = 0; i < 40; ++i)
    {
        files.push_back(dir.path() / ("extra" + std::to_string(i) + ".log"));
        kvn::log::add_file_output(files.back().string());
    }
    done = true;
    writer.join();

    kvn::log::write(level::info, "last");
    kvn::log::flush();
    for (const auto & f : files)
    {
        const auto got = kvn::test::texts(kvn::test::read_log(f));
        ASSERT_FALSE(got.empty()) << f;
        // Each of the forty added files receives the record written after them, as its last line.
        EXPECT_EQ(got.back(), "last") << f;
    }
}

TEST_F(logged_test, the_console_output_is_added_once)
{
    kvn::config::logger settings;
    settings.log_level = level::info;
    settings.flush_interval = std::chrono::seconds(3600);
    settings.log_to_console = true;

    // The capture begins before init, because init's announcement goes to the console.
    testing::internal::CaptureStdout();
    kvn::log::init(program, settings);
    kvn::log::init(program, settings);
    kvn::log::write(level::warning, "to the console");
    kvn::log::flush();
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string tid = std::to_string(kvn::sys::current_thread_id());
    const std::regex line(R"((\d\d:\d\d:\d\d\.\d{9})( *)(\d+)( *)(    info    will log to the console|   warning  to the console)\n)");
    std::vector<std::string> seen;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    {
        const auto & m = *it;
        EXPECT_EQ(m[3].str(), tid);
        // Padding plus thread id always fills 10 columns.
        EXPECT_EQ(m[2].length() + m[3].length() + m[4].length(), 10);
        seen.push_back(m[5].str());
    }
    // Exactly one announcement and one warning, so the second init neither adds a second console
    // output nor announces it again.
    EXPECT_EQ(seen, (std::vector<std::string>{"    info    will log to the console", "   warning  to the console"})) << out;
}

// A flood of warnings or errors from one call site writes its first ten, then one a second, and
// each flush reports how many it left out; the count and the lines written add up to the flood.
TEST_F(logged_test, a_flood_of_one_kind_is_cut_and_what_was_left_out_is_counted)
{
    struct kind
    {
        level lvl;
        const char * format;
        const char * prefix;
    };
    for (const kind & k : {kind{level::warning, "flood w {}: refused {}", "flood w "},
                           kind{level::error, "flood e {}: refused {}", "flood e "}})
    {
        start(level::info);
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i)
        {
            // The same call site for all 1000 calls, so the repeat limit counts them as one kind.
            kvn::log::write(k.lvl, k.format, i, "client text");
            // A flush midway: each flush reports what was left out since the one before.
            if (i == 500) kvn::log::flush();
        }
        // Elapsed whole seconds, which bound how many lines past the first ten the one-a-second
        // allowance could let through.
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
        const std::string name = kvn::log::level_name(k.lvl).data();
        const kvn::test::kind_lines c = kvn::test::count_kind(lines(), k.prefix, k.format);
        EXPECT_EQ(c.levels, std::set<std::string>{name});
        // Every call is either written or counted as left out; none is lost silently.
        EXPECT_EQ(c.written + c.left_out, 1000) << name;
        EXPECT_GE(c.written, 10) << name;
        // One more a second, on a machine slow enough to take seconds over it.
        EXPECT_LE(c.written, 10 + took.count() + 1) << name;
        // Two reports: one from the flush at i == 500 and one from the flush in lines().
        EXPECT_EQ(c.reports, 2) << name;
        // Released so that the next kind gets a fresh logger with fresh counts.
        kvn::log::stop_logger();
    }
}

TEST_F(logged_test, lines_of_other_levels_and_lines_marked_so_are_never_left_out)
{
    start(level::detailed);
    for (int i = 0; i < 100; ++i)
    {
        kvn::log::write(level::detailed, "kept detailed {}", i);
        kvn::log::write(level::debug, "kept debug {}", i);
        kvn::log::write(level::info, "kept info {}", i);
        kvn::log::write(level::panic, "kept panic {}", i);
        // Warnings and errors marked every_line are not limited; the other levels never are.
        kvn::log::write(kvn::log::every_line, level::warning, "kept warning {}", i);
        kvn::log::write(kvn::log::every_line, level::error, "kept error {}", i);
    }
    const auto got = lines();
    for (const std::string lvl : {"detailed", "debug", "info", "panic", "warning", "error"})
    {
        EXPECT_EQ(texts_starting_with(got, "kept " + lvl + " "), numbered("kept " + lvl + " ", 100)) << lvl;
    }
    // With nothing left out, no report line appears either.
    for (const auto & l : got) EXPECT_EQ(l.text.find("left out"), std::string::npos) << l.text;
}

// The report comes with the writer's next flush, though no further line of the kind comes.
TEST_F(logged_test, the_writer_reports_what_was_left_out_on_its_own)
{
    // With a one-second interval, the 50 warnings pass the limit of ten.
    start(level::info, std::chrono::seconds(1));
    for (int i = 0; i < 50; ++i) kvn::log::write(level::warning, "quiet after {}", i);
    kvn::test::kind_lines c;
    // The file is polled without a flush, so both the lines and the report must come from the
    // writer's own flush.
    EXPECT_TRUE(kvn::test::eventually([&] {
        c = kvn::test::count_kind(kvn::test::read_log(log_file()), "quiet after ", "quiet after {}");
        return c.written + c.left_out == 50;
    })) << c.written << " written, " << c.left_out << " left out";
}

// A log file that cannot be opened or written is said once on standard error, with its path and
// the reason, however many batches fail; once a batch is written again, the next failure is said
// again. The other outputs go on.
TEST_F(logged_test, a_log_file_that_cannot_be_written_is_said_once_on_standard_error)
{
    const fs::path blocked = dir.path() / "blocked.log";
    struct failing_file
    {
        std::string path;
        std::string reason;
    };
    // /dev/full fails writes with ENOSPC; opening a directory for writing fails with EISDIR. The
    // reasons are the system's texts for these errors.
    for (const failing_file & f : {failing_file{"/dev/full", "No space left on device"},
                                   failing_file{blocked.string(), "Is a directory"}})
    {
        // Skipped where /dev/full does not exist.
        if (f.path == "/dev/full" && !fs::exists("/dev/full")) continue;
        const std::string said =
            "cannot write the log file " + f.path + ": " + f.reason + "; its lines are lost until it can be written again\n";
        start(level::info);
        fs::create_directories(blocked);
        // Captured before the output is added, so the first failing flush is caught.
        testing::internal::CaptureStderr();
        kvn::log::add_file_output(f.path);
        for (int i = 0; i < 3; ++i)
        {
            kvn::log::write(level::info, "batch {}", i);
            kvn::log::flush();
        }
        // Three failing batches give one message.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
        // The main file still receives every batch.
        EXPECT_EQ(texts_starting_with(lines(), "batch "), numbered("batch ", 3));
        kvn::log::stop_logger();
        // Removing the file lets the next case read only its own lines.
        fs::remove(log_file());
    }

    // Written again in between: the next failure is said too.
    start(level::info);
    testing::internal::CaptureStderr();
    kvn::log::add_file_output(blocked.string());
    // blocked is still a directory here, so this flush fails and its message is the first said.
    kvn::log::flush();
    // With the directory gone, the next flush creates the file and writes to it, which ends the
    // failure.
    fs::remove(blocked);
    kvn::log::write(level::info, "written");
    kvn::log::flush();
    ASSERT_EQ(texts_starting_with(kvn::test::read_log(blocked), "written"), std::vector<std::string>{"written"});
    fs::remove(blocked);
    // A directory again: the next flush fails and the message is said a second time, while the
    // flush after it says nothing.
    fs::create_directories(blocked);
    kvn::log::write(level::info, "lost");
    kvn::log::flush();
    kvn::log::flush();
    const std::string said =
        "cannot write the log file " + blocked.string() + ": Is a directory; its lines are lost until it can be written again\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said + said);
}

} // namespace
