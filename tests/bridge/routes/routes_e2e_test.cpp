// The bridge end to end: real HTTP requests over loopback to a server in this process, which asks
// a simulated cluster in this process.

#include "../routes_e2e_fixture.hpp"
#include "kvn/alias.hpp"

#include "../../foundation/log_capture.hpp"
#include "../../shared/endpoints.hpp"

#include "kvn/client/admin/cluster_status.hpp"
#include "kvn/client/admin/node_status_json.hpp"
#include "kvn/chord/request_messages.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/demo_data.hpp"
#include "kvn/simcluster/statistics.hpp"
#include "kvn/time/clock.hpp"
#include "kvn/util/error_category.hpp"
#include "kvn/www/routes/client_pool.hpp"
#include "kvn/www/routes/route_handlers.hpp"

#include <boost/filesystem.hpp>
#include <rapidjson/document.h>
#include <fmt/format.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
using kvn::test::http_reply;
using kvn::test::parse;
using kvn::test::routes_e2e;
using kvn::test::url_encoded;
using kvn::test::write_file;

std::string base64(const std::string & bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

TEST_F(routes_e2e, node_documents_as_json_and_jsonp)
{
    // The default node, as JSON.
    http_reply r = get("/global_status");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    rapidjson::Document doc = parse(r.body);
    EXPECT_EQ(doc["node_id"].GetString(), kvn::id_to_string(ring->at(0).id()));

    // Another node, named by daemon=, as JSONP.
    r = get("/global_status?daemon=" + daemon(2) + "&callback=cb&_=17");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "text/javascript");
    ASSERT_TRUE(r.body.starts_with("cb(") && r.body.ends_with(");")) << r.body;
    doc = parse(r.body.substr(3, r.body.size() - 5));
    EXPECT_EQ(doc["node_id"].GetString(), kvn::id_to_string(ring->at(2).id()));
    EXPECT_EQ(doc["network"]["listening_endpoint"].GetString(), daemon(2));

    r = get("/config?daemon=" + daemon(1) + "&callback=cfg");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.body.starts_with("cfg(")) << r.body;
    EXPECT_NE(r.body.find(kvn::id_to_string(ring->at(1).id())), std::string::npos) << r.body;

    r = get("/topology");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, kvn::admin::arc_to_json(ring->arc_of(0)));
    r = get("/topology?daemon=" + daemon(1) + "&callback=t");
    EXPECT_EQ(r.body, "t(" + kvn::admin::arc_to_json(ring->arc_of(1)) + ");");
}

TEST_F(routes_e2e, cluster_documents)
{
    http_reply r = get("/cluster_status");
    ASSERT_EQ(r.status, 200) << r.raw;
    rapidjson::Document doc = parse(r.body);
    std::uint64_t in_bytes = 0;
    for (std::size_t i = 0; i < ring->size(); ++i) in_bytes += ring->node_status_of(i).overall.in_bytes;
    EXPECT_EQ(doc["overall"]["in_bytes"].GetUint64(), in_bytes);

    r = get("/cluster_topology?daemon=" + daemon(1) + "&callback=cb");
    ASSERT_EQ(r.status, 200) << r.raw;
    doc = parse(r.body.substr(3, r.body.size() - 5));
    ASSERT_EQ(doc["nodes"].Size(), 3u);
    for (rapidjson::SizeType i = 0; i < 3; ++i) EXPECT_EQ(doc["nodes"][i]["endpoint"].GetString(), daemon(i));
}

TEST_F(routes_e2e, blob_entries_by_alias)
{
    for (const sim::demo_blob & b : sim::demo_blobs())
    {
        SCOPED_TRACE(b.alias);
        const http_reply r = get("/get?alias=" + b.alias);
        ASSERT_EQ(r.status, 200) << r.raw;
        const rapidjson::Document doc = parse(r.body);
        EXPECT_EQ(doc["alias"].GetString(), b.alias);
        EXPECT_EQ(doc["content"].GetString(), base64(b.content));
    }
    EXPECT_TRUE(get("/get?alias=demo_json&callback=cb").body.starts_with("cb({\"alias\":\"demo_json\""));

    const http_reply missing = get("/get?alias=no_such_alias");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(errors_about("get alias"),
              std::vector<std::string>{"error|an error (context: get alias, code 0xb1000008): An entry matching the "
                                       "provided alias cannot be found."});
}

// A cluster thread writes its reply as far as the socket takes it at once, and the connection's
// I/O context the rest as the peer reads: a document far larger than the socket buffers, taken
// through a small receive buffer, arrives whole, every byte in its place.
TEST_F(routes_e2e, a_cluster_reply_larger_than_the_socket_buffers_arrives_whole)
{
    std::string content(4u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
    ring->put_blob("large_blob", content);

    kvn::test::http_connection c(serve().endpoint(), 30, 4096);
    ASSERT_FALSE(c.send(kvn::test::get_request("/get?alias=large_blob")));
    const http_reply r = kvn::test::parse_http_reply(c.read_all());
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 200);
    // Checked first: a cut document would not parse, and its text is too long to show.
    ASSERT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    const rapidjson::Document doc = parse(r.body);
    EXPECT_TRUE(doc["content"].GetString() == base64(content));
}

// Whatever a client sends after its request head -- a body nobody reads, a second request at once
// or once its reply has begun, a stray byte -- it gets its whole reply: the server does not close
// with those bytes unread (the kernel would reset the connection and drop the part of the reply
// still on its way), neither for a cluster route nor for a static file. The small receive buffer
// keeps most of each reply in flight when its last bytes are handed over.
TEST_F(routes_e2e, a_reply_is_whole_whatever_the_client_sent_after_its_head)
{
    std::string content(2u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
    ring->put_blob("large_blob", content);
    write_file(root / "large.bin", content);

    struct extra
    {
        const char * name;
        std::string with_head;  // sent with the request head
        std::string once_begun; // sent once the first bytes of the reply have come
    };
    const std::string body(200u << 10, 'b');
    const std::vector<extra> extras = {
        {"a body", "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, ""},
        {"a second request at once", "\r\nGET /view/index.html HTTP/1.0\r\n\r\n", ""},
        {"a second request once the reply has begun", "\r\n", "GET /view/index.html HTTP/1.0\r\n\r\n"},
        {"a stray byte", "\r\nx", ""},
    };
    for (const std::string target : {"/get?alias=large_blob", "/view/large.bin"})
    {
        for (const extra & e : extras)
        {
            SCOPED_TRACE(target + " with " + e.name);
            kvn::test::http_connection c(serve().endpoint(), 30, 4096);
            ASSERT_FALSE(c.send("POST " + target + " HTTP/1.0\r\nHost: localhost\r\n" + e.with_head));
            std::string raw(64, '\0');
            raw.resize(c.socket().read_some(boost::asio::buffer(raw)));
            if (!e.once_begun.empty())
            {
                ASSERT_FALSE(c.send(e.once_begun));
            }
            raw += c.read_all();
            const http_reply r = kvn::test::parse_http_reply(raw);
            ASSERT_EQ(r.status, 200) << r.raw.substr(0, 200);
            ASSERT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
            if (target.starts_with("/view/"))
            {
                EXPECT_TRUE(r.body == content);
            }
            else
            {
                EXPECT_TRUE(parse(r.body)["content"].GetString() == base64(content));
            }
        }
    }
}

TEST_F(routes_e2e, large_bodies_are_gzipped_when_asked)
{
    const http_reply plain = get("/get?alias=demo_table");
    ASSERT_EQ(plain.status, 200);
    ASSERT_GE(plain.body.size(), http::server3::gzip_threshold);
    EXPECT_FALSE(plain.header("Content-Encoding"));

    const http_reply zipped = get("/get?alias=demo_table", {"Accept-Encoding: gzip, deflate"});
    ASSERT_EQ(zipped.status, 200);
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
    EXPECT_EQ(zipped.header("Content-Length"), std::to_string(zipped.body.size()));
    EXPECT_LT(zipped.body.size(), plain.body.size());
    EXPECT_EQ(kvn::test::gunzip(zipped.body), plain.body);

    // Small documents go as they are.
    EXPECT_FALSE(get("/topology", {"Accept-Encoding: gzip"}).header("Content-Encoding"));
}

// How many bytes zlib at level 9 makes of a body as one gzip stream: what every reply is held to.
std::size_t zlib_level9_size(const std::string & body)
{
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&s, static_cast<uLong>(body.size())), '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
    s.avail_in = static_cast<uInt>(body.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    deflateEnd(&s);
    return s.total_out;
}

// Every kind of body the bridge sends, from 1 KiB to some megabytes: the gzip reply is one valid
// stream of the very body, no larger than zlib at level 9 makes of it, and smaller from the size
// on where the faster engine takes over.
TEST_F(routes_e2e, gzip_replies_of_every_kind_of_body_are_no_larger_than_zlib_9)
{
    {
        std::ifstream page(KVN_CONSOLE_PAGE, std::ios::binary);
        write_file(root / "console.html", std::string(std::istreambuf_iterator<char>(page), {}));
    }
    sim::seed_statistics_history(*ring, kvn::calendar_to_ticks(2017, 1, 1, 12, 0, 0), std::chrono::hours(48));
    sim::seed_large_time_series(*ring, 100'000);
    std::vector<std::string> aliases;
    for (int i = 0; i < 20000; ++i) aliases.push_back("gzip_entry_" + std::to_string(i));
    ring->entries().tag_many(aliases, "gzip_tag");

    const std::string node = daemon(1);
    const auto history = [&](const std::string & route, const std::string & start) {
        return route + "?daemon=" + node + "&start=" + start + "&end=201701011200&callback=cb";
    };
    const auto select = [](int rows, const char * dates) {
        return "/query_exp?query=" + url_encoded("select value from demo_large in range(2020-01-01, +" + std::to_string(rows)
                                                 + "s)")
               + "&date_format=" + dates;
    };
    const std::vector<std::string> targets = {
        "/view/console.html",
        "/global_status",
        "/config",
        "/cluster_status",
        history("/history", "201701011150"),
        history("/history", "201701011000"),
        history("/history", "201612301200"),
        history("/cluster_history", "201701011130"),
        history("/cluster_history", "201612301200"),
        "/query_find?query=" + url_encoded("find(tag='demo_all')"),
        "/query_find?query=" + url_encoded("find(tag='gzip_tag')"),
        "/query_exp?query=" + url_encoded("select * from demo_ts in range(1969-12-30, +8d)") + "&date_format=js",
        "/query_exp?query=" + url_encoded("select temperature, humidity from find(tag='demo_rooms') in range(2017-01-01, +2d)")
            + "&date_format=native",
        select(20, "js"),
        select(150, "js"),
        select(170, "native"),
        select(1000, "js"),
        select(10000, "native"),
        select(100000, "js"),
    };
    for (const std::string & target : targets)
    {
        SCOPED_TRACE(target);
        const http_reply plain = get(target);
        ASSERT_EQ(plain.status, 200) << plain.raw.substr(0, 300);
        ASSERT_GE(plain.body.size(), http::server3::gzip_threshold);
        const http_reply zipped = get(target, {"Accept-Encoding: gzip, deflate, br"});
        ASSERT_EQ(zipped.status, 200);
        EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
        EXPECT_EQ(zipped.header("Content-Length"), std::to_string(zipped.body.size()));
        EXPECT_EQ(zipped.header("Content-Type"), plain.header("Content-Type"));
        const std::string inflated = kvn::test::gunzip(zipped.body);
        ASSERT_FALSE(inflated.empty());
        // Find documents list the entries in the order the nodes answer: the same bytes, not always
        // in the same order.
        if (target.starts_with("/query_find"))
            EXPECT_TRUE(std::is_permutation(inflated.begin(), inflated.end(), plain.body.begin(), plain.body.end()));
        else
            EXPECT_TRUE(inflated == plain.body);

        const std::size_t reference = zlib_level9_size(inflated);
        if (inflated.size() < http::server3::fast_engine_threshold)
            EXPECT_LE(zipped.body.size(), reference) << inflated.size() << " bytes";
        else
            EXPECT_LT(zipped.body.size(), reference) << inflated.size() << " bytes";
    }
}

TEST_F(routes_e2e, address_resolution)
{
    http_reply r = get("/resolve?address=127.0.0.1&callback=cb");
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_TRUE(r.body.starts_with("cb(")) << r.body;
    const rapidjson::Document doc = parse(r.body.substr(3, r.body.size() - 5));
    ASSERT_TRUE(doc.HasMember("hostname"));
    EXPECT_GT(doc["hostname"].GetStringLength(), 0u);
    EXPECT_EQ(get("/resolve?address=127.0.0.1").status, 400);
}

TEST_F(routes_e2e, static_files_and_redirects)
{
    const struct
    {
        std::string target;
        int status;
        std::optional<std::string> body;
        std::optional<std::string> header; // "Content-Type" for files, "Location" for redirects
    } cases[] = {
        {"/view/", 200, "<html><body>console</body></html>", "text/html"},
        {"/view/js/app.js", 200, "console.log('kelvarin');", "text/javascript"},
        {"/view/empty.txt", 200, "", "text/plain"},
        {"/favicon.ico", 200, std::string("\x00\x01\x02", 3), "image/x-icon"},
        {"/", 302, std::nullopt, "/view/"},
        {"/view", 302, std::nullopt, "/view/"},
        {"/view/missing.html", 404, std::nullopt, std::nullopt},
        {"/view/js", 404, std::nullopt, std::nullopt},
        {"/view/index.html/x", 404, std::nullopt, std::nullopt},
        {"/view/../index.html", 400, std::nullopt, std::nullopt},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.target);
        const http_reply r = get(c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.body)
        {
            EXPECT_EQ(r.body, *c.body);
        }
        if (c.header)
        {
            EXPECT_EQ(r.header(c.status == 302 ? "Location" : "Content-Type"), *c.header);
        }
    }
    const std::string at = root.string();
    EXPECT_EQ(lines_about("could not get file"),
              std::vector<std::string>{"error|could not get file \"" + at + "/js\" size: Operation not permitted"});
    EXPECT_EQ(lines_about("could not find the file"),
              (std::vector<std::string>{
                  "error|could not find the file \"" + at + "/missing.html\": No such file or directory",
                  "error|could not find the file \"" + at + "/index.html/x\": Not a directory"}));
}

TEST_F(routes_e2e, bad_requests_give_400)
{
    for (const std::string target : {"/foo", "/cluster_status?callback=cb", "/get?alias=a.b", "/view%zz"})
    {
        EXPECT_EQ(get(target).status, 400) << target;
    }
    // A history whose end is before its start is refused before the cluster is asked.
    EXPECT_EQ(get("/history?daemon=" + daemon(0) + "&start=201701020000&end=201701010000&callback=cb").status, 400);
    // A request line that is not HTTP.
    kvn::test::http_connection c(serve().endpoint());
    EXPECT_EQ(c.exchange("NOT AN HTTP REQUEST\r\n\r\n").status, 400);
}

TEST_F(routes_e2e, basic_authentication)
{
    config.user = "admin";
    config.password = "s3cret";
    http_reply r = get("/topology");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"kelvarin console\"");
    EXPECT_EQ(get("/topology", {"Authorization: Basic " + base64("admin:wrong")}).status, 401);
    EXPECT_EQ(get("/topology", {"Authorization: Basic " + base64("admin:s3cret")}).status, 200);
}

// The demo entries: demo_entry_i has type i % 6 of blob, integer, hset, deque, stream, ts and
// carries demo_all, demo_even (i even), demo_three (i % 3 == 0) and demo_ten (i % 10 == 0).
std::set<std::string> demo_entries_where(bool (*keep)(int))
{
    std::set<std::string> names;
    for (int i = 0; i < static_cast<int>(sim::demo_entry_count); ++i)
        if (keep(i)) names.insert("demo_entry_" + std::to_string(i));
    return names;
}

// The aliases of a find document, after checking that it names the query.
std::vector<std::string> find_results_of(const std::string & body, const std::string & query)
{
    const rapidjson::Document doc = parse(body);
    std::vector<std::string> names;
    if (!doc.IsObject() || !doc.HasMember("query") || !doc.HasMember("results")) return {"(not a find document)"};
    EXPECT_EQ(doc["query"].GetString(), query);
    for (const auto & v : doc["results"].GetArray()) names.emplace_back(v.GetString());
    return names;
}

TEST_F(routes_e2e, find_queries_and_tags_negate_and_or_types)
{
    struct find_case
    {
        std::string query;
        std::set<std::string> found;
    };
    const std::vector<find_case> cases{
        {"find(tag='demo_ten')", demo_entries_where([](int i) { return i % 10 == 0; })},
        {"find(tag='demo_ten' and tag='demo_three' and tag='demo_even')",
         demo_entries_where([](int i) { return i % 30 == 0; })},
        {"find(tag='demo_ten' and not tag='demo_three')",
         demo_entries_where([](int i) { return i % 10 == 0 && i % 3 != 0; })},
        {"find(tag='demo_ten' and type=blob and type=integer)", demo_entries_where([](int i) { return i % 30 == 0; })},
        {"find(tag='demo_all' and type=deque and type=ts and not tag='demo_three')",
         demo_entries_where([](int i) { return i % 6 == 5; })},
        // The console page's example: the blobs are every sixth entry, so all even, and the tag
        // left out takes every thirtieth.
        {"find(tag='demo_even' and type=blob and not tag='demo_ten')",
         demo_entries_where([](int i) { return i % 6 == 0 && i % 10 != 0; })},
        // Its former example: a blob tagged ten is one of every thirty entries, all tagged three.
        {"find(tag='demo_ten' and type=blob and not tag='demo_three')", {}},
        {"find(tag='no_such_tag')", {}},
        {"find(tag='demo_ten' and tag='no_such_tag')", {}},
        {"find(tag='demo_rooms' and type=ts)", {"demo_room_a", "demo_room_b"}},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.query);
        const http_reply r = get("/query_find?query=" + url_encoded(c.query));
        ASSERT_EQ(r.status, 200) << r.raw;
        const std::vector<std::string> names = find_results_of(r.body, c.query);
        EXPECT_EQ(names.size(), c.found.size()) << "no entry twice";
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.found);
    }

    const std::string query = "find(tag='demo_ten' and type=blob)";
    const http_reply jsonp = get("/query_find?query=" + url_encoded(query) + "&callback=show");
    ASSERT_EQ(jsonp.status, 200) << jsonp.raw;
    ASSERT_TRUE(jsonp.body.starts_with("show(") && jsonp.body.ends_with(");")) << jsonp.body;
    EXPECT_EQ(find_results_of(jsonp.body.substr(5, jsonp.body.size() - 7), query).size(), 10u);
}

TEST_F(routes_e2e, find_queries_that_cannot_be_answered)
{
    struct refusal
    {
        std::string query;
        int status;
        std::string logged;
    };
    const std::vector<refusal> cases{
        {"find(type=blob)", 400, "0xc2000018"},
        {"find(not tag='demo_ten')", 400, "0xc2000018"},
        {"find(tag='demo_ten' or tag='demo_three')", 400, "0xc2000018"},
        // demo_entry_0 is a blob, not a tag.
        {"find(tag='demo_entry_0')", 500, "0xb1000022"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(get("/query_find?query=" + url_encoded(c.query)).status, c.status);
        const auto lines = errors_about("query find");
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("code " + c.logged + ")"), std::string::npos) << lines.back();
    }
    EXPECT_EQ(get("/query_find?query=").status, 400);
}

TEST_F(routes_e2e, find_refuses_a_least_used_tag_at_the_limit)
{
    std::vector<std::string> aliases;
    aliases.reserve(100003);
    for (int i = 0; i < 100002; ++i) aliases.push_back("big_" + std::to_string(i));
    ring->entries().tag_many(aliases, "big");

    const http_reply accepted = get("/query_find?query=" + url_encoded("find(tag='big')"));
    ASSERT_EQ(accepted.status, 200);
    EXPECT_EQ(find_results_of(accepted.body, "find(tag='big')").size(), 100002u);

    ring->entries().tag_many({"big_100002"}, "big");
    EXPECT_EQ(get("/query_find?query=" + url_encoded("find(tag='big')")).status, 500);
    const auto lines = errors_about("query find");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "error|an error (context: query find, code 0xb2000040): The query has been refused as it "
                            "would result in excessive server load.");
    // A rarer tag beside it is listed instead.
    const http_reply rarer = get("/query_find?query=" + url_encoded("find(tag='big' and tag='demo_ten')"));
    ASSERT_EQ(rarer.status, 200);
    EXPECT_TRUE(find_results_of(rarer.body, "find(tag='big' and tag='demo_ten')").empty());
}

// The counts come back, then one node refuses to list: the query fails as a whole rather than
// answering with the other nodes' share.
TEST_F(routes_e2e, a_node_refusing_mid_query_fails_the_find)
{
    const auto listing = static_cast<std::uint16_t>(kvn::client::request_message::prefix_get);
    const sim::request_handler original = ring->request_handler_for(listing);
    ASSERT_TRUE(original);
    ring->set_request_handler(listing, [original](sim::request_context & c, const kvn::chord::chord_carrier_request & q,
                                                  kvn::serialization::input_range & arguments,
                                                  kvn::protocol::result & result) {
        if (c.self.index() == 1)
            result.error = kvn::error_code(25, kernel_category());
        else
            original(c, q, arguments, result);
    });
    const http_reply r = get("/query_find?query=" + url_encoded("find(tag='demo_ten')"));
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.find("demo_entry") == std::string::npos);
    ASSERT_FALSE(errors_about("query find").empty());

    ring->set_request_handler(listing, original);
    EXPECT_EQ(get("/query_find?query=" + url_encoded("find(tag='demo_ten')")).status, 200);
}

TEST_F(routes_e2e, past_statuses_of_a_node_and_of_the_cluster)
{
    // Local dates as the targets give them; two hours of history up to 2017-01-01 12:00 local time.
    const std::int64_t noon = kvn::calendar_to_ticks(2017, 1, 1, 12, 0, 0);
    sim::seed_statistics_history(*ring, noon, std::chrono::hours(2));
    const std::string range = "&start=201701011100&end=201701011200";

    http_reply r = get("/history?daemon=" + daemon(1) + range + "&callback=cb&_=1");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "text/javascript");
    ASSERT_EQ(r.body.rfind("cb(", 0), 0u);
    rapidjson::Document doc = parse(r.body.substr(3, r.body.size() - 5));
    EXPECT_EQ(doc["count"].GetUint(), 60u);
    EXPECT_EQ(doc["results"][0]["node_id"].GetString(), kvn::id_to_string(ring->at(1).id()));

    r = get("/cluster_history?daemon=" + daemon(0) + range + "&callback=cb");
    ASSERT_EQ(r.status, 200) << r.raw;
    doc = parse(r.body.substr(3, r.body.size() - 5));
    EXPECT_EQ(doc["count"].GetUint(), 12u);
    EXPECT_EQ(doc["results"].Size(), 12u);
    EXPECT_EQ(doc["results"][0]["hardware_concurrency"].GetUint(), 12u); // three nodes of four

    // An empty range: the documents hold nothing.
    for (const std::string route : {"/history", "/cluster_history"})
    {
        r = get(route + "?daemon=" + daemon(0) + "&start=201701011200&end=201701011200&callback=cb");
        ASSERT_EQ(r.status, 200) << r.raw;
        doc = parse(r.body.substr(3, r.body.size() - 5));
        EXPECT_EQ(doc["count"].GetUint(), 0u) << route;
        EXPECT_EQ(doc["results"].Size(), 0u) << route;
    }

    // A node that refuses its history fails both routes with the error's status.
    sim::set_statistics_fault(*ring, 2, sim::series_fault::refuse);
    EXPECT_EQ(get("/history?daemon=" + daemon(2) + range + "&callback=cb").status, 500);
    EXPECT_EQ(get("/cluster_history?daemon=" + daemon(0) + range + "&callback=cb").status, 500);
    EXPECT_EQ(get("/history?daemon=" + daemon(1) + range + "&callback=cb").status, 200);
    for (const std::string context : {"node statistics retrieval", "cluster statistics retrieval"})
    {
        const auto lines = errors_about(context);
        ASSERT_EQ(lines.size(), 1u) << context;
        EXPECT_EQ(lines.front(), "error|an error (context: " + context + ", code 0xb2000037): "
                                     + kvn_error_message(kvn_e_access_denied));
    }
}

TEST_F(routes_e2e, a_node_without_history_gives_the_empty_document)
{
    http_reply r = get("/history?daemon=" + daemon(0) + "&start=201701011100&end=201701011200&callback=cb");
    ASSERT_EQ(r.status, 200) << r.raw;
    const std::string start = kvn::json::ticks_to_date_text(kvn::calendar_to_ticks(2017, 1, 1, 11, 0, 0));
    const std::string end = kvn::json::ticks_to_date_text(kvn::calendar_to_ticks(2017, 1, 1, 12, 0, 0));
    EXPECT_EQ(r.body, "cb({\"count\":0,\"start_date\":\"" + start + "\",\"end_date\":\"" + end + "\",\"results\":[]});");
    r = get("/cluster_history?daemon=" + daemon(0) + "&start=201701011100&end=201701011200&callback=cb");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(parse(r.body.substr(3, r.body.size() - 5))["count"].GetUint(), 0u);
}

TEST_F(routes_e2e, history_dates_the_cluster_cannot_take_give_400_without_asking_it)
{
    const std::vector<std::string> ranges = {
        "&start=201701020000&end=201701010000", // end before start
        "&start=226301010000&end=226301020000", // past 2262: beyond 64-bit nanoseconds
        "&start=167601010000&end=201701010000", // before 1677
        "&start=-999010100000&end=201701010000",
    };
    for (const std::string route : {"/history", "/cluster_history"})
    {
        for (const std::string & range : ranges)
        {
            EXPECT_EQ(get(route + "?daemon=" + daemon(0) + range + "&callback=cb").status, 400) << route << range;
        }
    }
    for (std::size_t i = 0; i < ring->size(); ++i) EXPECT_TRUE(ring->at(i).received_frames().empty()) << i;
    EXPECT_TRUE(kvn::www::history_range_valid(0, 0));
    EXPECT_TRUE(kvn::www::history_range_valid(-std::numeric_limits<std::int64_t>::max() / 100,
                                              std::numeric_limits<std::int64_t>::max() / 100));
    EXPECT_FALSE(kvn::www::history_range_valid(0, std::numeric_limits<std::int64_t>::max() / 100 + 1));
}

TEST_F(routes_e2e, no_node_listening_gives_503_each_time)
{
    // Held for the whole test: nothing can start listening there meanwhile.
    const kvn::testing::refusing_port refusing;
    const std::string nowhere = refusing.text();
    config.allowed_nodes.push_back(refusing.endpoint());

    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(get("/global_status?daemon=" + nowhere + "&callback=cb").status, 503);
        EXPECT_EQ(get("/cluster_status?daemon=" + nowhere + "&callback=cb").status, 503);
    }
    const auto lines = errors_about("connect to client");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.front(),
              "error|an error (context: connect to client, code 0xd300000e) with node " + nowhere + ": Connection refused.");
}

TEST_F(routes_e2e, a_node_that_stops_is_served_again_when_it_comes_back)
{
    const std::string node1 = "/global_status?daemon=" + daemon(1) + "&callback=cb";
    ASSERT_EQ(get(node1).status, 200);
    ASSERT_EQ(get("/cluster_status").status, 200);

    ring->at(1).shut_down();
    EXPECT_EQ(get(node1).status, 503);
    const http_reply cluster = get("/cluster_status");
    EXPECT_EQ(cluster.status, 503) << cluster.raw;
    EXPECT_EQ(get("/cluster_topology").status, 200);

    ASSERT_FALSE(ring->at(1).restart());
    EXPECT_EQ(get(node1).status, 200);
    EXPECT_EQ(get("/cluster_status").status, 200);
    const http_reply topology = get("/cluster_topology");
    ASSERT_EQ(topology.status, 200);
    EXPECT_EQ(parse(topology.body)["nodes"].Size(), 3u);
}

// A request that fails on a node of the ring names that node in its log line, whichever node the
// request named and whichever way it reached it: the walk of a cluster's status, a node's own
// document, the owner of an entry, the nodes of a query fanned out at once.
TEST_F(routes_e2e, a_failed_connection_names_the_node_it_was_with)
{
    ASSERT_EQ(ring->owner_of(kvn::alias_hash("demo_json")), 1u);
    ASSERT_EQ(get("/cluster_status").status, 200);
    ASSERT_EQ(get("/global_status?daemon=" + daemon(1) + "&callback=cb").status, 200);
    ring->at(1).shut_down();

    const struct
    {
        std::string target;
        std::string context;
    } cases[] = {
        {"/cluster_status", "retrieve cluster status"},
        {"/global_status?daemon=" + daemon(1) + "&callback=cb", "get JSON"},
        {"/get?alias=demo_json", "get alias"},
        {"/query_exp?query=select%20value%20from%20demo_ts%20in%20range(1970-01-01,%20%2B10d)&date_format=js",
         "query exp"},
    };
    std::vector<std::string> expected;
    for (const auto & c : cases)
    {
        EXPECT_EQ(get(c.target).status, 503) << c.target;
        expected.push_back("error|an error (context: " + c.context + ", code 0xd300000e) with node " + daemon(1)
                           + ": Connection refused.");
    }
    EXPECT_EQ(lines_about("an error (context: "), expected);
}

// A ring whose answers do not close (a node back as a ring of its own, its two peers gone) is the
// cluster's failure as that node's answer showed it: the line names the node, as a failed
// connection's does.
TEST_F(routes_e2e, an_unstable_ring_names_the_node_whose_answer_left_it_open)
{
    ASSERT_EQ(get("/cluster_status").status, 200);
    ring->at(1).shut_down();
    ring->at(2).shut_down();
    ring->set_chord_handler(kvn::chord::message_index::get_successor_of,
                            [](sim::request_context & c, const kvn::chord::chord_message &) {
                                const kvn::chord::node_info self = c.self.info();
                                return kvn::chord::chord_message(kvn::chord::arc{self, self, self});
                            });

    EXPECT_EQ(get("/cluster_status").status, 500);
    EXPECT_EQ(lines_about("an error (context: "),
              std::vector<std::string>{"error|an error (context: retrieve cluster status, code 0xd2000012) with node "
                                       + daemon(0) + ": The cluster is unstable. Please try again later."});
}

TEST_F(routes_e2e, concurrent_requests_share_the_pool)
{
    serve();
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t)
    {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
            {
                const std::string target = (i + t) % 2 == 0 ? "/global_status?daemon=" + daemon(t % 3) + "&callback=cb"
                                                            : "/get?alias=demo_greeting";
                if (server->get(target).status == 200) ++ok;
            }
        });
    }
    for (auto & c : clients) c.join();
    EXPECT_EQ(ok.load(), 20);
}

// The pool on its own: bounded in the number of addresses.
TEST_F(routes_e2e, client_pool_is_bounded)
{
    kvn::www::client_pool pool(2);
    const auto uri = [&](std::size_t i) { return kvn::www::cluster_uri_of(ring->at(i).listening_endpoint()); };

    auto [a, code_a] = pool.get(uri(0), {}, {}, {});
    ASSERT_EQ(code_a, kvn_e_ok);
    auto [again, code_again] = pool.get(uri(0), {}, {}, {});
    EXPECT_EQ(again, a);
    auto [b, code_b] = pool.get(uri(1), {}, {}, {});
    ASSERT_EQ(code_b, kvn_e_ok);
    EXPECT_NE(b, a);
    EXPECT_EQ(pool.size(), 2u);

    auto [c, code_c] = pool.get(uri(2), {}, {}, {});
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(code_c, kvn_e_try_again);

    // The route is answered 503, and the log says the pool is full, naming its bound and no node:
    // the node asked for is not at fault.
    const kvn::www::route_reply full = kvn::www::on_status(pool, {}, kvn::www::status{ring->at(2).listening_endpoint(), "cb"});
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(lines_about("the pool of client handles is full"),
              std::vector<std::string>{"warning|the pool of client handles is full: 2 handles (default_max_handles), "
                                       "each connected or in use by a request, none failed and free to give its place "
                                       "up: a request for another cluster is answered 503"});
    EXPECT_EQ(errors_about("connect to client"),
              std::vector<std::string>{"error|an error (context: connect to client, code 0xd2000017): A temporary "
                                       "error occurred. Please try again."});

    // A known address still gets its handle when the pool is full.
    EXPECT_EQ(pool.get(uri(1), {}, {}, {}).first, b);
}

// A node that answers a connection with its own "try again" gives the code of a full pool: the pool
// says which it was, and the log names the node, not the pool.
TEST_F(routes_e2e, a_node_that_says_try_again_is_not_a_full_pool)
{
    kvn::www::client_pool pool(2);
    const auto uri = [&](std::size_t i) { return kvn::www::cluster_uri_of(ring->at(i).listening_endpoint()); };
    bool full = true;
    EXPECT_EQ(pool.get(uri(0), {}, {}, {}, &full).second, kvn_e_ok);
    EXPECT_FALSE(full);
    EXPECT_EQ(pool.get(uri(1), {}, {}, {}, &full).second, kvn_e_ok);
    EXPECT_FALSE(full);
    EXPECT_EQ(pool.get(uri(2), {}, {}, {}, &full).second, kvn_e_try_again);
    EXPECT_TRUE(full);

    // The node's "try again" (persistence error 7) to the first question of a handle that connects.
    ring->set_chord_handler(kvn::chord::message_index::get_successor_of, [](sim::request_context &, const kvn::chord::chord_message &) {
        return kvn::chord::chord_message(kvn::protocol::result{kvn::error_code(7, persistence_category()), {}, {}, 0, {}});
    });
    kvn::www::client_pool other(2);
    EXPECT_EQ(other.get(uri(2), {}, {}, {}, &full).second, kvn_e_try_again);
    EXPECT_FALSE(full);

    EXPECT_EQ(kvn::www::on_status(other, {}, kvn::www::status{ring->at(2).listening_endpoint(), "cb"}).status, 503);
    EXPECT_TRUE(lines_about("the pool of client handles is full").empty());
    EXPECT_EQ(errors_about("connect to client"),
              std::vector<std::string>{"error|an error (context: connect to client, code 0xd2000017) with node "
                                       + daemon(2) + ": A temporary error occurred. Please try again."});
}

// A handle whose connection failed keeps its place and its broker, and the next request for its URI
// sets it up again: once the node is back, the same handle serves it.
TEST_F(routes_e2e, client_pool_keeps_a_handle_that_failed_and_sets_it_up_again)
{
    kvn::www::client_pool pool(1);
    const std::string uri = kvn::www::cluster_uri_of(ring->at(2).listening_endpoint());
    ring->at(2).shut_down();
    for (int i = 0; i < 3; ++i)
    {
        const auto [h, code] = pool.get(uri, {}, {}, {});
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(code, kvn_e_connection_refused);
    }
    const kvn::www::client_pool::handle_ptr kept = pool.find(uri);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(pool.size(), 1u);

    ASSERT_FALSE(ring->at(2).restart());
    const auto [h, code] = pool.get(uri, {}, {}, {});
    EXPECT_EQ(code, kvn_e_ok);
    EXPECT_EQ(h, kept);
}

// Past the bound, a new address takes the place of a handle that failed and that no request holds:
// addresses that stopped answering cannot keep one that answers out. A handle in use, or connected,
// keeps its place.
TEST_F(routes_e2e, client_pool_full_of_failed_handles_gives_way)
{
    const kvn::testing::refusing_port refusing[2];
    const auto nowhere = [&](std::size_t i) { return kvn::www::cluster_uri_of(refusing[i].endpoint()); };
    const auto uri = [&](std::size_t i) { return kvn::www::cluster_uri_of(ring->at(i).listening_endpoint()); };
    kvn::www::client_pool pool(2);
    EXPECT_EQ(pool.get(nowhere(0), {}, {}, {}).second, kvn_e_connection_refused);
    EXPECT_EQ(pool.get(nowhere(1), {}, {}, {}).second, kvn_e_connection_refused);
    EXPECT_EQ(pool.size(), 2u);

    const kvn::www::client_pool::handle_ptr in_use = pool.find(nowhere(1));
    ASSERT_NE(in_use, nullptr);
    EXPECT_EQ(pool.get(uri(0), {}, {}, {}).second, kvn_e_ok);
    EXPECT_EQ(pool.find(nowhere(0)), nullptr);
    EXPECT_EQ(pool.find(nowhere(1)), in_use);
    EXPECT_EQ(pool.size(), 2u);

    // Both places are held: one connected, one in use.
    EXPECT_EQ(pool.get(uri(1), {}, {}, {}).second, kvn_e_try_again);
    EXPECT_EQ(pool.size(), 2u);
}

// The URIs of addresses that refuse and, last, of one that answers, which requests race for; and
// whether a request for one of them got that address's own answer: refused, or a connected handle.
struct racing_uris
{
    racing_uris(const std::span<const kvn::testing::refusing_port> refusing, std::string answering_uri)
        : answering(std::move(answering_uri))
    {
        for (const auto & r : refusing) all.push_back(kvn::www::cluster_uri_of(r.endpoint()));
        all.push_back(answering);
    }

    bool own_answer(std::size_t u, const kvn::www::client_pool::handle_ptr & h, kvn_error_t code) const
    {
        return all[u] == answering ? code == kvn_e_ok && h != nullptr : code == kvn_e_connection_refused && h == nullptr;
    }

    std::vector<std::string> all;
    std::string answering;
};

// A handle that failed and that no request has asked for during the idle time leaves the pool, and is
// destroyed with its broker; one asked for since, one in use, one connected and the reserved one stay.
// The idle time runs from the last request that asked for the handle or let it go failed.
TEST_F(routes_e2e, client_pool_lets_failed_handles_nobody_asks_for_go)
{
    using clock = kvn::www::client_pool::clock;
    constexpr auto idle = kvn::www::client_pool::failed_handle_idle_time;
    const kvn::testing::refusing_port refusing[4];
    const auto nowhere = [&](std::size_t i) { return kvn::www::cluster_uri_of(refusing[i].endpoint()); };
    const std::string answering = kvn::www::cluster_uri_of(ring->at(0).listening_endpoint());
    kvn::www::client_pool pool(8, kvn::www::client_pool::handle_timeout_seconds, nowhere(3));
    const clock::time_point first = clock::now();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(pool.get(nowhere(i), {}, {}, {}).second, kvn_e_connection_refused);
    ASSERT_EQ(pool.get(answering, {}, {}, {}).second, kvn_e_ok);
    const clock::time_point asked = clock::now();
    EXPECT_EQ(pool.evict_idle_failed(asked), 0u);
    EXPECT_EQ(pool.evict_idle_failed(first + idle - clock::duration(1)), 0u);

    // Asked for again later: its idle time starts again.
    while (clock::now() == asked) std::this_thread::yield();
    EXPECT_EQ(pool.get(nowhere(1), {}, {}, {}).second, kvn_e_connection_refused);
    // Let go failed by a request: the same.
    pool.forget_failed(answering, kvn_e_connection_reset);
    const clock::time_point asked_again = clock::now();
    const kvn::www::client_pool::handle_ptr in_use = pool.find(nowhere(2));
    const std::weak_ptr<kvn::client::handle> gone = pool.find(nowhere(0));
    ASSERT_FALSE(gone.expired());

    EXPECT_EQ(pool.evict_idle_failed(asked + idle), 1u);
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(pool.find(nowhere(0)), nullptr);
    EXPECT_NE(pool.find(nowhere(1)), nullptr);
    EXPECT_EQ(pool.find(nowhere(2)), in_use);
    EXPECT_NE(pool.find(nowhere(3)), nullptr);
    EXPECT_NE(pool.find(answering), nullptr);

    EXPECT_EQ(pool.evict_idle_failed(asked_again + idle + std::chrono::milliseconds(1)), 2u);
    EXPECT_EQ(pool.find(nowhere(1)), nullptr);
    EXPECT_EQ(pool.find(answering), nullptr);
    EXPECT_EQ(pool.find(nowhere(2)), in_use);
    EXPECT_NE(pool.find(nowhere(3)), nullptr);
    EXPECT_EQ(pool.size(), 2u);

    // A URI whose handle went gets a new one, which works once its node does.
    EXPECT_EQ(pool.get(answering, {}, {}, {}).second, kvn_e_ok);
    EXPECT_EQ(pool.evict_idle_failed(clock::time_point::max()), 0u);
    EXPECT_NE(pool.find(answering), nullptr);
}

// Evictions of every handle that failed race requests for addresses that refuse and for one that
// answers: a request gets its own answer whatever the evictions take meanwhile, and a handle in a
// request's hands is never destroyed under it (the sanitizers' builds would tell).
TEST_F(routes_e2e, client_pool_evictions_race_requests)
{
    const kvn::testing::refusing_port refusing[3];
    const racing_uris uris(refusing, kvn::www::cluster_uri_of(ring->at(0).listening_endpoint()));
    kvn::www::client_pool pool(2);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> evicted{0};
    std::thread evictor([&] {
        while (!done.load()) evicted += pool.evict_idle_failed(kvn::www::client_pool::clock::time_point::max());
    });
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i)
            {
                const std::size_t u = static_cast<std::size_t>(t + i) % uris.all.size();
                const auto [h, code] = pool.get(uris.all[u], {}, {}, {});
                if (code == kvn_e_try_again) continue;
                if (!uris.own_answer(u, h, code)) ++unexpected;
                pool.forget_failed(uris.all[u], code);
            }
        });
    }
    for (auto & t : threads) t.join();
    done.store(true);
    evictor.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(evicted.load(), 0u);
    EXPECT_LE(pool.size(), 2u);
    pool.evict_idle_failed(kvn::www::client_pool::clock::time_point::max());
    EXPECT_EQ(pool.get(uris.answering, {}, {}, {}).second, kvn_e_ok);
}

// The configured node's URI is not counted against the bound, and a handle whose cluster could not be
// reached or did not answer is set up again by the next request, in its place.
TEST_F(routes_e2e, client_pool_keeps_the_reserved_uri_and_sets_failed_clusters_up_again)
{
    const auto uri = [&](std::size_t i) { return kvn::www::cluster_uri_of(ring->at(i).listening_endpoint()); };
    kvn::www::client_pool pool(1, kvn::www::client_pool::handle_timeout_seconds, uri(0));
    const auto [held, held_code] = pool.get(uri(1), {}, {}, {});
    ASSERT_EQ(held_code, kvn_e_ok);
    EXPECT_EQ(pool.get(uri(2), {}, {}, {}).second, kvn_e_try_again);
    const auto [own, own_code] = pool.get(uri(0), {}, {}, {});
    ASSERT_EQ(own_code, kvn_e_ok);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.find(uri(0)), own);
    EXPECT_EQ(pool.find(uri(2)), nullptr);

    // Failures of the request, or of the bridge, leave the handle as it is.
    for (const kvn_error_t kept : {kvn_e_ok, kvn_e_alias_not_found, kvn_e_invalid_query, kvn_e_access_denied,
                                   kvn_e_no_memory_local, kvn_e_try_again})
    {
        pool.forget_failed(uri(1), kept);
        EXPECT_FALSE(held->set_up_due()) << std::hex << kept;
    }
    for (const kvn_error_t gone : {kvn_e_timeout, kvn_e_connection_refused, kvn_e_connection_reset,
                                   kvn_e_not_connected, kvn_e_host_not_found, kvn_e_unstable_cluster})
    {
        pool.forget_failed(uri(1), gone);
        EXPECT_TRUE(held->set_up_due()) << std::hex << gone;
        EXPECT_EQ(pool.find(uri(1)), held);
        const auto [again, code] = pool.get(uri(1), {}, {}, {});
        EXPECT_EQ(code, kvn_e_ok) << std::hex << gone;
        EXPECT_EQ(again, held);
        EXPECT_FALSE(held->set_up_due());
        EXPECT_TRUE(held->connected());
    }
    // The reserved handle goes the same way.
    pool.forget_failed(uri(0), kvn_e_timeout);
    EXPECT_EQ(pool.find(uri(0)), own);
    const auto [own_again, own_again_code] = pool.get(uri(0), {}, {}, {});
    EXPECT_EQ(own_again_code, kvn_e_ok);
    EXPECT_EQ(own_again, own);
}

// Requests for addresses that refuse and for one that answers race through a pool too small for
// them all: failed handles give their places up to one another and to the one that answers, each
// request gets its own answer or a full pool's, every address gets its own answer in the race (a
// pool that only ever said it was full would not), and the pool holds no more than its bound.
TEST_F(routes_e2e, client_pool_places_change_hands_under_racing_requests)
{
    const kvn::testing::refusing_port refusing[3];
    const racing_uris uris(refusing, kvn::www::cluster_uri_of(ring->at(0).listening_endpoint()));
    kvn::www::client_pool pool(2);
    std::atomic<int> unexpected{0};
    // Per address, the requests that got its own answer.
    std::vector<std::atomic<int>> own(uris.all.size());
    const auto every_address_had_its_own = [&] {
        return std::all_of(own.begin(), own.end(), [](const std::atomic<int> & n) { return n.load() > 0; });
    };
    // A request may meet a full pool however often it comes, as the machine runs the threads: the
    // race goes on past its 20 rounds a thread until every address has had its own answer.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20 || (!every_address_had_its_own() && std::chrono::steady_clock::now() < until); ++i)
            {
                const std::size_t u = static_cast<std::size_t>(t + i) % uris.all.size();
                const auto [h, code] = pool.get(uris.all[u], {}, {}, {});
                if (code == kvn_e_try_again) continue;
                ++(uris.own_answer(u, h, code) ? own[u] : unexpected);
            }
        });
    }
    for (auto & t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    for (std::size_t u = 0; u < uris.all.size(); ++u)
        EXPECT_GT(own[u].load(), 0) << uris.all[u] << " never had its own answer";
    EXPECT_LE(pool.size(), 2u);
    EXPECT_EQ(pool.get(uris.answering, {}, {}, {}).second, kvn_e_ok);
}

TEST(route_error_reply, codes_map_to_statuses)
{
    const std::vector<std::pair<kvn_error_t, int>> cases = {
        {kvn_e_ok, 200},
        {kvn_e_alias_not_found, 404},
        {kvn_e_invalid_argument, 400},
        {kvn_e_invalid_query, 400},
        {kvn_e_host_not_found, 503},
        {kvn_e_connection_reset, 503},
        {kvn_e_not_connected, 503},
        {kvn_e_connection_refused, 503},
        {kvn_e_not_implemented, 501},
        {kvn_e_timeout, 500},
        {kvn_e_invalid_reply, 500},
    };
    for (const auto & [code, status] : cases)
    {
        const kvn::www::route_reply r = kvn::www::error_reply(code, "test");
        EXPECT_EQ(r.status, status) << std::hex << code;
        EXPECT_EQ(r.error, code);
        EXPECT_TRUE(r.content.empty());
    }
}

// A flood of requests' own mistakes is cut short in the log; the cluster's failures, logged with
// the same format, still have their first lines written.
class route_error_log : public kvn::test::logged_test
{
};

TEST_F(route_error_log, a_flood_of_bad_requests_does_not_hide_a_cluster_failing)
{
    start(kvn::log::level::info);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(kvn::www::error_reply(kvn_e_invalid_query, "query find").status, 400);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kvn::www::error_reply(kvn_e_timeout, "query find").status, 500);

    const auto mistakes = lines_about("an error (context: query find, code 0xc2000042)");
    EXPECT_GE(mistakes.size(), 10u);
    EXPECT_LT(mistakes.size(), 100u);
    EXPECT_EQ(lines_about("an error (context: query find, code 0xd200000a)"),
              std::vector<std::string>(3, "error|an error (context: query find, code 0xd200000a): The operation timed out."));
}

} // namespace

// Requests racing for the same new address all get its one handle, even when that address takes
// the pool's last slot: none of them may be refused as if the pool were full.
TEST(client_pool, racing_requests_for_the_last_slot_share_the_handle)
{
    ASSERT_GE(sodium_init(), 0);
    constexpr int rounds = 30;
    constexpr int racers = 8;
    for (int round = 0; round < rounds; ++round)
    {
        kvn::www::client_pool pool(1);
        std::atomic<bool> go{false};
        std::vector<kvn::www::client_pool::handle_ptr> got(racers);
        std::vector<std::thread> threads;
        for (int i = 0; i < racers; ++i)
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                got[i] = pool.find_or_insert("kvn://127.0.0.1:1");
            });
        go.store(true);
        for (auto & t : threads) t.join();
        ASSERT_NE(got[0], nullptr) << "round " << round;
        for (const auto & h : got) ASSERT_EQ(h, got[0]) << "round " << round;
        EXPECT_EQ(pool.size(), 1u);
    }
}

