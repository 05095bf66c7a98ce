// The turns at the processors end to end: a select's heavy steps wait for one, the status routes
// take none, against a three-node simulated cluster in this process.

#include "../routes_e2e_fixture.hpp"
#include "../../shared/processor_time.hpp"

#include "kvn/simcluster/demo_data.hpp"
#include "kvn/sys/turn_gate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
using kvn::test::http_reply;
using kvn::test::url_encoded;

// Every compute turn of the process, held by threads of their own until released (or the end).
class held_compute_turns
{
public:
    held_compute_turns()
    {
        const std::size_t count = kvn::sys::usable_processors();
        std::vector<std::promise<void>> taken(count);
        for (std::size_t i = 0; i < count; ++i)
            _holders.emplace_back([this, &taken, i] {
                const kvn::sys::compute_turns_scope scope(true);
                const kvn::sys::turn t = kvn::sys::take_compute_turn();
                taken[i].set_value();
                std::unique_lock lock(_mutex);
                _changed.wait(lock, [&] { return _released > i; });
            });
        for (auto & t : taken) t.get_future().wait();
    }
    ~held_compute_turns() { release(); }
    held_compute_turns(const held_compute_turns &) = delete;
    held_compute_turns & operator=(const held_compute_turns &) = delete;

    // Gives one turn back; the others stay held.
    void release_one() { release_more(1); }

    void release()
    {
        release_more(_holders.size());
        for (auto & t : _holders)
            if (t.joinable()) t.join();
    }

private:
    void release_more(std::size_t count)
    {
        {
            const std::lock_guard lock(_mutex);
            _released = std::min(_released + count, _holders.size());
        }
        _changed.notify_all();
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::size_t _released = 0;
    std::vector<std::thread> _holders;
};

// While every turn is out, a select waits (its reply decoded, its grid and its document are heavy
// steps), and the routes an operator asks to see what is wrong answer all the same; the select
// gets its rows once a turn is back.
class compute_turns_e2e : public kvn::test::routes_e2e
{
protected:
    // "select value from demo_large" over all its rows.
    static std::string select_all(std::size_t rows)
    {
        return "/query_exp?query="
               + url_encoded(std::string("select value from ") + sim::large_ts_table + " in range(2020-01-01, +"
                             + std::to_string(rows) + "s)")
               + "&date_format=js";
    }

    // The routes an operator asks to see what is wrong, each answered 200.
    void expect_status_routes_answer()
    {
        const std::string span = "&start=201701010000&end=201701020000&callback=cb";
        for (const std::string & target :
             std::vector<std::string>{"/global_status", "/cluster_status", "/topology", "/cluster_topology", "/config",
                                      "/history?daemon=" + daemon(1) + span, "/cluster_history?daemon=" + daemon(0) + span})
        {
            SCOPED_TRACE(target);
            EXPECT_EQ(get(target).status, 200);
        }
    }

    static void expect_rows(const http_reply & r, std::size_t rows)
    {
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
        const rapidjson::Document doc = kvn::test::parse(r.body);
        ASSERT_TRUE(doc.IsObject() && doc.HasMember("tables") && doc["tables"].Size() == 1) << r.body.substr(0, 200);
        EXPECT_EQ(doc["tables"][0]["results"].Size(), rows);
    }
};

TEST_F(compute_turns_e2e, a_select_waits_for_a_turn_at_the_processors_and_the_status_routes_do_not)
{
    constexpr std::size_t rows = 1000;
    sim::seed_large_time_series(*ring, rows);
    serve();

    // Declared first, gone last: a failed assertion gives the turns back before it waits for the
    // select.
    std::future<http_reply> selected;
    held_compute_turns held;
    selected = std::async(std::launch::async, [&] { return get(select_all(rows)); });
    ASSERT_TRUE(kvn::test::eventually([] { return kvn::sys::compute_turns_waiting() == 1; }, std::chrono::seconds(30)))
        << "the select did not wait for a turn";
    expect_status_routes_answer();
    EXPECT_EQ(selected.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the select was answered without a turn";

    held.release();
    expect_rows(selected.get(), rows);
}

// Long requests, whose steps have taken the processors for a while already, each wait for their
// next, in a line of 32, and every turn is out; a request of one short step -- the compression of
// a small blob's reply -- asks after them, and the first turn given back goes to it: it is
// answered while the long requests keep every turn they get. (Served first come first, it waited
// behind all 32 of them, whose turns are not given back before its deadline.)
TEST_F(compute_turns_e2e, a_short_request_goes_before_the_steps_that_long_requests_have_waiting)
{
    http::server3::cluster_limits limits;
    limits.request_timeout = std::chrono::seconds(2);
    ring->put_blob("small_blob", std::string(4096, 'x')); // its document is past the size that is compressed
    server = std::make_unique<kvn::test::running_server>(config, http::server3::default_io_deadline, limits);
    constexpr std::size_t long_requests = 32;
    std::latch had_a_turn(long_requests);
    std::promise<void> ask_again;
    std::promise<void> finish;
    const std::shared_future<void> asked = ask_again.get_future().share();
    const std::shared_future<void> finished = finish.get_future().share();
    std::vector<std::thread> long_ones;
    for (std::size_t i = 0; i < long_requests; ++i)
        long_ones.emplace_back([&] {
            const kvn::sys::compute_turns_scope scope(true);
            {
                // A first step long enough to make it a long request.
                const kvn::sys::turn t = kvn::sys::take_compute_turn();
                EXPECT_TRUE(t);
                kvn::test::use_processor_time(kvn::sys::turn_gate::short_request);
            }
            had_a_turn.count_down();
            asked.wait();
            // The next, held until the test ends.
            const kvn::sys::turn t = kvn::sys::take_compute_turn();
            EXPECT_TRUE(t);
            finished.wait();
        });
    had_a_turn.wait();

    {
        held_compute_turns held;
        ask_again.set_value();
        // Expected, not asserted: every thread of the test must come to its end all the same.
        EXPECT_TRUE(kvn::test::eventually([] { return kvn::sys::compute_turns_waiting() == long_requests; },
                                          std::chrono::seconds(30)));
        std::future<http_reply> read =
            std::async(std::launch::async, [&] { return get("/get?alias=small_blob", {"Accept-Encoding: gzip"}); });
        EXPECT_TRUE(kvn::test::eventually([] { return kvn::sys::compute_turns_waiting() == long_requests + 1; },
                                          std::chrono::seconds(30)))
            << "the read did not wait for a turn";
        held.release_one();
        const http_reply r = read.get();
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
        EXPECT_EQ(kvn::sys::compute_turns_waiting(), long_requests - 1) << "the turn did not go to the read";
        finish.set_value();
    }
    for (auto & t : long_ones) t.join();
}

// A simulated node reads a large table on its share of the processors: while every node's turns
// are out, a select's reads wait at the nodes, and the nodes answer the status routes' requests
// meanwhile, as nodes on machines of their own would. The select gets its rows once the turns
// are back.
TEST_F(compute_turns_e2e, a_node_streaming_large_reads_answers_status_requests_meanwhile)
{
    constexpr std::size_t rows = 70'000; // past the size that makes a read heavy
    sim::seed_large_time_series(*ring, rows);
    serve();

    std::future<http_reply> selected; // gone after the turns, as above
    std::vector<kvn::sys::turn> turns;
    const auto take_every_turn = [&] {
        for (std::size_t n = 0; n < ring->size(); ++n)
        {
            kvn::sys::turn_gate * gate = ring->at(n).heavy_turns();
            ASSERT_NE(gate, nullptr);
            for (std::size_t i = 0; i < gate->count(); ++i) turns.push_back(gate->take(kvn::sys::no_deadline));
        }
    };
    const auto reads_waiting = [&] {
        std::size_t waiting = 0;
        for (std::size_t n = 0; n < ring->size(); ++n) waiting += ring->at(n).heavy_turns()->waiting();
        return waiting;
    };
    take_every_turn();
    selected = std::async(std::launch::async, [&] { return get(select_all(rows)); });
    ASSERT_TRUE(kvn::test::eventually([&] { return reads_waiting() > 0; }, std::chrono::seconds(30)))
        << "no read of the large table waited for its node's turn";
    expect_status_routes_answer();
    EXPECT_EQ(selected.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the select was answered while every node's turns were out";
    turns.clear();
    expect_rows(selected.get(), rows);
}

// A select that finds no turn by its deadline ends as one that ran out of time, and its line
// blames no node: the nodes answered, the wait was the bridge's own.
TEST_F(compute_turns_e2e, a_select_that_finds_no_turn_by_its_deadline_times_out_and_blames_no_node)
{
    constexpr std::size_t rows = 1000;
    sim::seed_large_time_series(*ring, rows);
    http::server3::cluster_limits limits;
    limits.request_timeout = std::chrono::seconds(2);
    server = std::make_unique<kvn::test::running_server>(config, http::server3::default_io_deadline, limits);

    const held_compute_turns held;
    const http_reply r = get(select_all(rows));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(errors_about("query exp"),
              std::vector<std::string>{"error|an error (context: query exp, code 0xd200000a): The operation timed out."});
}

} // namespace
