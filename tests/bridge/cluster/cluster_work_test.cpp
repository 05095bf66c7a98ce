// The places and lines of the cluster threads, driven by a route dispatch that the test holds:
// each cluster's requests take its own places and wait in its own line, in order of arrival; a full
// line and a wait past its bound are answered 503 with the log line; every request runs under a
// deadline counted from its arrival; status routes have places of their own beside the others';
// a stop at any instant leaves nothing of the work to a thread nobody waits for.

#include "../../foundation/log_capture.hpp"

#include "kvn/network/endpoint.hpp"
#include "kvn/sys/request_deadline.hpp"
#include "kvn/www/cluster/cluster_work.hpp"
#include "kvn/www/routes/route_handlers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using http::server3::cluster_limits;
using http::server3::cluster_work;
using kvn::sys::deadline_clock;

kvn::www::endpoint loopback_node(unsigned short port)
{
    return kvn::www::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

// A status route to the node on `port`, named by its callback.
http::server3::pending_request request_to(unsigned short port, const std::string & name)
{
    return http::server3::pending_request{kvn::www::cluster_status{loopback_node(port), name}, false};
}

// A select on the node on `port`, named by its callback: not a status route.
http::server3::pending_request select_on(unsigned short port, const std::string & name)
{
    return http::server3::pending_request{
        kvn::www::query_exp{loopback_node(port), "select value from t", kvn::www::query_date_format::js, name}, false};
}

// Stands in for the route handlers: each request records that it started and the deadline it runs
// under, then waits until its node, or the request itself, is let go, and answers 200 with its name.
class held_nodes
{
public:
    kvn::www::route_reply answer(const kvn::www::route & r)
    {
        const unsigned short port = kvn::www::cluster_node_of(r)->port();
        const std::string name = std::visit(
            [](const auto & asked) -> std::string {
                if constexpr (requires { asked.callback; })
                    return asked.callback;
                else
                    return {};
            },
            r);
        std::unique_lock lock(_mutex);
        _started.push_back(name);
        _deadlines[name] = kvn::sys::request_deadline();
        _changed.notify_all();
        _changed.wait(lock, [&] { return _let_go.count(port) != 0 || _let_go_by_name.count(name) != 0; });
        return kvn::www::route_reply{200, name, "text/plain"};
    }

    void let_go(unsigned short port)
    {
        const std::lock_guard lock(_mutex);
        _let_go.insert(port);
        _changed.notify_all();
    }

    void let_go(const std::string & name)
    {
        const std::lock_guard lock(_mutex);
        _let_go_by_name.insert(name);
        _changed.notify_all();
    }

    std::vector<std::string> started() const
    {
        const std::lock_guard lock(_mutex);
        return _started;
    }

    deadline_clock::time_point deadline_of(const std::string & name) const
    {
        const std::lock_guard lock(_mutex);
        return _deadlines.at(name);
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::set<unsigned short> _let_go;
    std::set<std::string> _let_go_by_name;
    std::vector<std::string> _started;
    std::map<std::string, deadline_clock::time_point> _deadlines;
};

// The replies as they are delivered: name (the body) or "503", in order.
class delivered_replies
{
public:
    cluster_work::delivery to(const std::string & name)
    {
        return [this, name](http::server3::reply && r) {
            const std::lock_guard lock(_mutex);
            _replies.push_back(r.status == 200 ? r.content : name + ":" + std::to_string(r.status));
        };
    }

    std::vector<std::string> all() const
    {
        const std::lock_guard lock(_mutex);
        return _replies;
    }

    std::size_t count() const { return all().size(); }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _replies;
};

class cluster_work_test : public kvn::test::logged_test
{
protected:
    void SetUp() override { start(); }

    void TearDown() override
    {
        // Let every request go, so that nothing is left running.
        for (const unsigned short port : std::initializer_list<unsigned short>{1, 2, 3, own_port}) held->let_go(port);
        work.reset();
        EXPECT_TRUE(kvn::test::eventually([] { return cluster_work::threads_alive() == 0; }));
        logged_test::TearDown();
    }

    // The configured node's port.
    static constexpr unsigned short own_port = 9;

    void make_work(cluster_limits limits)
    {
        auto handler = std::make_shared<const http::server3::request_handler>(
            "", loopback_node(own_port), "", kvn::www::credentials{},
            [nodes = held](const kvn::www::route & r, const kvn::www::credentials &) { return nodes->answer(r); });
        handler_alive = handler;
        work = std::make_unique<cluster_work>(std::move(handler), limits);
    }

    bool submit(unsigned short port, const std::string & name)
    {
        return work->submit(request_to(port, name), replies.to(name));
    }

    bool started(std::size_t n)
    {
        return kvn::test::eventually([&] { return held->started().size() == n; });
    }

    bool submit_select(unsigned short port, const std::string & name)
    {
        return work->submit(select_on(port, name), replies.to(name));
    }

    std::shared_ptr<held_nodes> held = std::make_shared<held_nodes>();
    delivered_replies replies;
    std::unique_ptr<cluster_work> work;
    // The request handler that the work runs, and with it, in the server, the client pool.
    std::weak_ptr<const http::server3::request_handler> handler_alive;
};

// No places kept for status routes, unless a test asks for them: every request is then one of
// `places`, whatever its route.
cluster_limits limits_of(std::size_t places, std::size_t queue, std::chrono::milliseconds wait = 60s,
                         std::size_t status_places = 0)
{
    cluster_limits limits;
    limits.places = places;
    limits.status_places = status_places;
    limits.queue = queue;
    limits.queue_wait = wait;
    return limits;
}

TEST_F(cluster_work_test, a_cluster_whose_places_are_taken_leaves_the_others_theirs)
{
    make_work(limits_of(2, 8));
    // Node 1 holds its two places; three more of its requests wait for them.
    for (const char * name : {"a1", "a2", "a3", "a4", "a5"}) ASSERT_TRUE(submit(1, name));
    ASSERT_TRUE(started(2));

    // Another cluster is served at once, ahead of every one of them.
    held->let_go(2);
    ASSERT_TRUE(submit(2, "b1"));
    ASSERT_TRUE(submit(2, "b2"));
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 2; }));
    std::vector<std::string> answered = replies.all();
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(held->started().size(), 4u) << "node 1's waiting requests did not start";
    EXPECT_TRUE(lines_about("answered 503").empty());

    held->let_go(1);
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 7; }));
}

TEST_F(cluster_work_test, waiting_requests_are_served_in_order_of_arrival)
{
    make_work(limits_of(1, 8));
    const std::vector<std::string> names = {"a1", "a2", "a3", "a4", "a5", "a6"};
    for (const std::string & name : names) ASSERT_TRUE(submit(1, name));
    ASSERT_TRUE(started(1));

    held->let_go(1);
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == names.size(); }));
    EXPECT_EQ(held->started(), names);
    EXPECT_EQ(replies.all(), names);
}

TEST_F(cluster_work_test, a_request_is_refused_only_when_its_line_is_full_or_its_wait_runs_out)
{
    // A short wait: the test waits for it to pass.
    make_work(limits_of(1, 2, 300ms));
    ASSERT_TRUE(submit(1, "a1")); // runs
    ASSERT_TRUE(submit(1, "a2")); // waits
    ASSERT_TRUE(submit(1, "a3")); // waits
    ASSERT_TRUE(started(1));

    // The line is full: refused at once, with the line the connection answers 503 after.
    EXPECT_FALSE(submit(1, "a4"));
    const std::string refusal =
        "warning|too many requests waiting on the cluster (1 at once): a request to 127.0.0.1:1 is answered 503";
    EXPECT_EQ(lines_about("answered 503"), std::vector<std::string>{refusal});
    // Another cluster's line is its own.
    held->let_go(2);
    EXPECT_TRUE(submit(2, "b1"));

    // The waiting ones are answered 503 as their wait runs out, in order, while a1 still runs.
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 3; }));
    std::vector<std::string> of_node_1;
    for (const std::string & r : replies.all())
        if (r != "b1") of_node_1.push_back(r);
    EXPECT_EQ(of_node_1, (std::vector<std::string>{"a2:503", "a3:503"}));
    EXPECT_EQ(lines_about("answered 503"), (std::vector<std::string>{refusal, refusal, refusal}));
    EXPECT_EQ(held->started(), (std::vector<std::string>{"a1", "b1"}));

    // Places and line are free again once a1 is done.
    held->let_go(1);
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 4; }));
    EXPECT_TRUE(submit(1, "a5"));
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 5; }));
    EXPECT_EQ(replies.all().back(), "a5");
}

TEST_F(cluster_work_test, every_request_runs_under_a_deadline_from_its_arrival)
{
    cluster_limits limits = limits_of(1, 8);
    limits.request_timeout = 7s;
    make_work(limits);
    const auto before = deadline_clock::now();
    ASSERT_TRUE(submit(1, "a1"));
    ASSERT_TRUE(submit(1, "a2"));
    const auto after = deadline_clock::now();
    held->let_go(1);
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 2; }));

    // The one that waited for its place has no more time than the first.
    for (const char * name : {"a1", "a2"})
    {
        EXPECT_GE(held->deadline_of(name), before + 7s) << name;
        EXPECT_LE(held->deadline_of(name), after + 7s) << name;
    }
    EXPECT_EQ(kvn::sys::request_deadline(), kvn::sys::no_deadline) << "the test's own thread has none";
}

TEST_F(cluster_work_test, the_configured_cluster_is_not_counted_among_the_busy_clusters)
{
    cluster_limits limits = limits_of(1, 8);
    limits.clusters = 2;
    make_work(limits);
    ASSERT_TRUE(submit(1, "a1"));
    ASSERT_TRUE(submit(2, "b1"));
    ASSERT_TRUE(started(2));

    // Two other clusters are busy: a third is refused, the configured one is not.
    EXPECT_FALSE(submit(3, "c1"));
    EXPECT_EQ(lines_about("too many clusters"),
              std::vector<std::string>{"warning|too many clusters asked at once (2): a request to 127.0.0.1:3 is "
                                       "answered 503"});
    held->let_go(own_port);
    ASSERT_TRUE(submit(own_port, "own1"));
    // Nor is a request whose node is still to be checked against the configured cluster's ring: it
    // waits on that cluster, and in its line.
    auto checked = request_to(3, "c2");
    checked.ring_check = true;
    ASSERT_TRUE(work->submit(std::move(checked), replies.to("c2")));
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 1; }));
    EXPECT_EQ(replies.all(), std::vector<std::string>{"own1"});
    EXPECT_EQ(lines_about("too many clusters").size(), 1u);

    held->let_go(3);
    held->let_go(1);
    held->let_go(2);
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 4; }));
}

// Selects hold the one place of the cluster that is not kept for status routes, and another waits
// for it: a status route is answered meanwhile. Status routes take any free place, and past all of
// them wait in a line of their own, refused at once when it is full.
TEST_F(cluster_work_test, status_routes_are_served_while_selects_hold_the_other_places)
{
    make_work(limits_of(1, 1, 60s, 1));
    ASSERT_TRUE(submit_select(1, "q1"));
    ASSERT_TRUE(started(1));
    ASSERT_TRUE(submit_select(1, "q2"));
    held->let_go("s1");
    ASSERT_TRUE(submit(1, "s1"));
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 1; }));
    EXPECT_EQ(replies.all(), std::vector<std::string>{"s1"});
    EXPECT_EQ(held->started(), (std::vector<std::string>{"q1", "s1"})) << "q2 waits for q1's place";

    // The selects' line is full; the status routes' is not, and their places are not all taken.
    EXPECT_FALSE(submit_select(1, "q3"));
    ASSERT_TRUE(submit(1, "s2"));
    ASSERT_TRUE(started(3));
    ASSERT_TRUE(submit(1, "s3"));
    EXPECT_FALSE(submit(1, "s4"));
    const auto refused = [](const char * places) {
        return "warning|too many requests waiting on the cluster (" + std::string(places)
             + " at once): a request to 127.0.0.1:1 is answered 503";
    };
    EXPECT_EQ(lines_about("answered 503"), (std::vector<std::string>{refused("1"), refused("2")}));

    held->let_go(1);
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 5; }));
    std::vector<std::string> answered = replies.all();
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"q1", "q2", "s1", "s2", "s3"}));
}

// A select may take only a place that is not kept for status routes: of the requests that wait, the
// first to come among those that may take a freed place takes it.
TEST_F(cluster_work_test, a_freed_place_goes_to_the_first_come_that_may_take_it)
{
    make_work(limits_of(1, 8, 60s, 1));
    ASSERT_TRUE(submit_select(1, "q1"));
    ASSERT_TRUE(started(1));
    ASSERT_TRUE(submit(1, "s1"));
    ASSERT_TRUE(started(2));
    // Every place is taken: all three wait, in this order.
    ASSERT_TRUE(submit_select(1, "q2"));
    ASSERT_TRUE(submit(1, "s2"));
    ASSERT_TRUE(submit(1, "s3"));

    // s1's place is one q2 may not take while q1 holds the selects' only one: s2 takes it.
    held->let_go("s1");
    ASSERT_TRUE(started(3));
    EXPECT_EQ(held->started().back(), "s2");
    // q1's place may go to either: q2 came first.
    held->let_go("q1");
    ASSERT_TRUE(started(4));
    EXPECT_EQ(held->started().back(), "q2");
    held->let_go("s2");
    ASSERT_TRUE(started(5));
    EXPECT_EQ(held->started().back(), "s3");

    held->let_go(1);
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 5; }));
}

TEST_F(cluster_work_test, threads_end_once_idle_and_come_back_on_demand)
{
    cluster_limits limits = limits_of(2, 8);
    limits.thread_idle_time = 50ms;
    make_work(limits);
    // Two running, one waiting for a place: two threads and the watch over the line.
    for (const char * name : {"a1", "a2", "a3"}) ASSERT_TRUE(submit(1, name));
    ASSERT_TRUE(started(2));
    EXPECT_EQ(cluster_work::threads_alive(), 3u);
    held->let_go(1);
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 3; }));
    EXPECT_TRUE(kvn::test::eventually([] { return cluster_work::threads_alive() == 0; }, 10s))
        << cluster_work::threads_alive() << " threads still alive";

    // The work goes on: new threads take new requests, and a new watch the waiting ones.
    held->let_go(2);
    for (const char * name : {"b1", "b2", "b3"}) ASSERT_TRUE(submit(2, name));
    ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 6; }));
    EXPECT_TRUE(kvn::test::eventually([] { return cluster_work::threads_alive() == 0; }, 10s));
}

// A client that has its reply asks again before the cluster thread is done handing the reply
// over: its next request waits for that thread instead of starting another, which would leave two
// threads taking turns, each woken from its sleep for every other request.
TEST_F(cluster_work_test, a_request_made_while_a_reply_is_handed_over_is_taken_by_that_thread)
{
    make_work(limits_of(4, 8));
    held->let_go(1);
    constexpr int rounds = 50;
    std::atomic<int> delivered{0};
    std::function<void(int)> ask = [&](int i) {
        ASSERT_TRUE(work->submit(request_to(1, "r" + std::to_string(i)), [&, i](http::server3::reply &&) {
            if (i + 1 < rounds) ask(i + 1);
            delivered.fetch_add(1);
        }));
    };
    ask(0);
    ASSERT_TRUE(kvn::test::eventually([&] { return delivered.load() == rounds; }));
    EXPECT_EQ(cluster_work::threads_alive(), 1u);
}

// A delivery that does not return until the test lets it, as a connection would whose write took
// long.
class stalled_delivery
{
public:
    cluster_work::delivery to(delivered_replies & replies, const std::string & name)
    {
        return [this, inner = replies.to(name)](http::server3::reply && r) mutable {
            std::unique_lock lock(_mutex);
            _begun = true;
            _changed.notify_all();
            _changed.wait(lock, [&] { return _released; });
            inner(std::move(r));
            _finished = true;
        };
    }

    bool begun()
    {
        return kvn::test::eventually([&] {
            const std::lock_guard lock(_mutex);
            return _begun;
        });
    }

    void release()
    {
        const std::lock_guard lock(_mutex);
        _released = true;
        _changed.notify_all();
    }

    bool finished()
    {
        const std::lock_guard lock(_mutex);
        return _finished;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _begun{false};
    bool _released{false};
    bool _finished{false};
};

// Two places a cluster; a request (a1, to node 1) is answered at once, and its reply stalls while
// it is handed over -- which a real delivery never does. A request submitted during a hand-over is
// left to that reply's thread, so a second thread, idle by then, is there for the rest: it first
// ran c1, to node 3, answered once a1 stalls.
class stalled_reply : public cluster_work_test
{
protected:
    void SetUp() override
    {
        cluster_work_test::SetUp();
        make_work(limits_of(2, 8));
        ASSERT_TRUE(submit(3, "c1"));
        ASSERT_TRUE(started(1));
        held->let_go(1);
        ASSERT_TRUE(work->submit(request_to(1, "a1"), stalled.to(replies, "a1")));
        ASSERT_TRUE(stalled.begun());
        held->let_go(3);
        ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == 1; }));
    }

    void TearDown() override
    {
        stalled.release();
        cluster_work_test::TearDown();
    }

    stalled_delivery stalled;
};

// Replies are handed over with the work's lock let go: one that takes its time holds up neither
// the other clusters' requests nor their replies.
TEST_F(stalled_reply, holds_up_no_other_request)
{
    held->let_go(2);
    // From a thread of their own: a submit held up behind the stalled reply must not hold up the
    // test, which lets that reply go in the end.
    std::atomic<int> taken{0};
    std::thread others([&] {
        taken += submit(2, "b1") ? 1 : 0;
        taken += submit(1, "a2") ? 1 : 0;
    });
    EXPECT_TRUE(kvn::test::eventually([&] { return replies.count() == 3; }, 10s));
    std::vector<std::string> answered = replies.all();
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"a2", "b1", "c1"}));

    stalled.release();
    others.join();
    EXPECT_EQ(taken.load(), 2);
    EXPECT_TRUE(kvn::test::eventually([&] { return replies.count() == 4; }));
}

// A reply being handed over touches its connection: shutdown, after which the connections and
// their I/O context may go, returns only once it is done, even when it leaves another request
// running on its own.
TEST_F(stalled_reply, is_waited_for_by_shutdown)
{
    ASSERT_TRUE(submit(2, "b1"));
    ASSERT_TRUE(started(3));

    std::atomic<bool> returned{false};
    std::atomic<bool> delivered_first{false};
    std::thread stopping([&] {
        work->shutdown();
        delivered_first = stalled.finished();
        returned = true;
    });
    // A shutdown that did not wait would be back once its grace for b1 has passed.
    const auto until = deadline_clock::now() + http::server3::cluster_shutdown_grace + 500ms;
    while (!returned.load() && deadline_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(returned.load());
    stalled.release();
    stopping.join();
    EXPECT_TRUE(delivered_first.load());
    EXPECT_EQ(replies.all(), (std::vector<std::string>{"c1", "a1"}));
}

// Holds each thread of the work that ends on its idle time at the instant it has let go of the
// work's lock and not yet of the work: until the test lets it go, or, once a stop has begun, for a
// moment -- a stop that waits for the thread, as it must, waits that long.
class idle_edge
{
public:
    idle_edge()
    {
        {
            const std::lock_guard lock(_mutex);
            _reached = 0;
            _stopping = false;
            _released = false;
        }
        cluster_work::set_idle_exit_probe(&hold);
    }
    ~idle_edge()
    {
        stop_begins();
        release();
        cluster_work::set_idle_exit_probe(nullptr);
    }

    idle_edge(const idle_edge &) = delete;
    idle_edge & operator=(const idle_edge &) = delete;

    std::size_t reached() const
    {
        const std::lock_guard lock(_mutex);
        return _reached;
    }

    void stop_begins()
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
        _changed.notify_all();
    }

    void release()
    {
        const std::lock_guard lock(_mutex);
        _released = true;
        _changed.notify_all();
    }

private:
    static void hold()
    {
        std::unique_lock lock(_mutex);
        ++_reached;
        _changed.notify_all();
        _changed.wait_for(lock, 60s, [] { return _stopping; });
        _changed.wait_for(lock, 200ms, [] { return _released; });
    }

    static inline std::mutex _mutex;
    static inline std::condition_variable _changed;
    static inline std::size_t _reached = 0;
    static inline bool _stopping = false;
    static inline bool _released = false;
};

// A stop that comes as threads end on their idle time: once the work is gone, so are the handler and
// the client pool, destroyed on the stopping thread, not on one that nobody waits for.
TEST_F(cluster_work_test, a_stop_as_threads_end_on_their_idle_time_leaves_nothing_to_them)
{
    const struct
    {
        const char * threads;
        unsigned short node;
        std::size_t requests; // with one place: all but the first wait in line
        std::size_t ending;
    } cases[] = {
        {"a cluster thread", 1, 1, 1},
        {"a cluster thread and the watch over the line", 2, 2, 2},
    };
    for (const auto & c : cases)
    {
        idle_edge edge;
        cluster_limits limits = limits_of(1, 8);
        limits.thread_idle_time = 20ms;
        make_work(limits);
        const std::size_t answered = replies.count();
        for (std::size_t i = 0; i < c.requests; ++i) ASSERT_TRUE(submit(c.node, "a" + std::to_string(i)));
        held->let_go(c.node);
        ASSERT_TRUE(kvn::test::eventually([&] { return replies.count() == answered + c.requests; })) << c.threads;
        ASSERT_TRUE(kvn::test::eventually([&] { return edge.reached() == c.ending; })) << c.threads;

        edge.stop_begins();
        work.reset();
        const bool outlived = !handler_alive.expired();
        edge.release();
        EXPECT_FALSE(outlived) << c.threads << ": the handler outlived the work";
        EXPECT_TRUE(kvn::test::eventually([] { return cluster_work::threads_alive() == 0; })) << c.threads;
    }
}

TEST_F(cluster_work_test, shutting_down_drops_every_answer_still_to_come)
{
    make_work(limits_of(1, 8));
    ASSERT_TRUE(submit(1, "a1"));
    ASSERT_TRUE(submit(1, "a2"));
    ASSERT_TRUE(started(1));

    // a1 is still held: shutting down waits a grace period for it, then leaves it to end alone.
    work->shutdown();
    EXPECT_FALSE(submit(1, "a3"));
    EXPECT_EQ(lines_about("still running at shutdown"),
              std::vector<std::string>{"warning|requests to the cluster still running at shutdown: 1; they end on "
                                       "their own"});
    held->let_go(1);
    EXPECT_TRUE(kvn::test::eventually([] { return cluster_work::threads_alive() == 0; }));
    // Neither the running request nor the waiting one reaches its connection, which may be gone.
    EXPECT_EQ(replies.count(), 0u);
    EXPECT_EQ(held->started(), std::vector<std::string>{"a1"});
}

} // namespace
