// The console page as a browser uses it: every link it shows answers from the demo data with
// something to see, its script's history links ask for the last three hours whatever the browser's
// time zone, and a page view asks for nothing the bridge lacks.

#include "../routes_e2e_fixture.hpp"

#include "../../shared/time_zone.hpp"

#include "kvn/simcluster/statistics.hpp"

#include <rapidjson/document.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
using kvn::test::http_reply;
using kvn::test::parse;

// Runs the page's script as a browser would on load, with its document and the one request it
// makes stubbed: prints the links it sets, by element id, as JSON. Arguments: the page, and the
// file holding the answer to the script's request.
constexpr const char * page_script_runner = R"js(
const fs = require('fs');
const page = fs.readFileSync(process.argv[2], 'utf8');
const script = page.match(/<script>([\s\S]*?)<\/script>/)[1];
const links = {};
globalThis.document = { getElementById: id => ({ set href(value) { links[id] = value; } }) };
globalThis.XMLHttpRequest = function () {
  this.open = (method, url) => { this.url = url; };
  this.send = () => { this.responseText = fs.readFileSync(process.argv[3], 'utf8'); this.onload(); };
};
new Function(script)();
console.log(JSON.stringify(links));
)js";

std::optional<std::string> find_node()
{
    const char * path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();)
    {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

// What node prints for the script and its arguments, run in the time zone; bounded by the
// `timeout` program, which ends a node that would not.
std::string run_node(const std::string & node, const std::string & zone, const std::vector<std::string> & arguments)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    std::vector<std::string> words{"/usr/bin/timeout", "30", node};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto & w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string tz = "TZ=" + zone;
    std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    char * envp[] = {tz.data(), path.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(out[1], 1);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string printed;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) printed.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
    return printed;
}

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SSZ".
std::int64_t utc_seconds(const std::string & text)
{
    std::tm tm{};
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&tm));
}

// A JSONP body's document.
rapidjson::Document jsonp_document(const std::string & body, const std::string & callback)
{
    EXPECT_EQ(body.rfind(callback + "(", 0), 0u) << body;
    const std::size_t open = callback.size() + 1;
    return parse(body.substr(open, body.rfind(')') - open));
}

class console_page : public kvn::test::routes_e2e
{
protected:
    void SetUp() override
    {
        routes_e2e::SetUp();
        // The page and its icon as the repository has them.
        config.doc_root = std::filesystem::path(KVN_CONSOLE_PAGE).parent_path().string();
        std::ifstream in(KVN_CONSOLE_PAGE);
        page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_FALSE(page.empty());
    }

    // The page's links as its markup gives them, before its script runs.
    std::vector<std::string> written_links() const
    {
        std::vector<std::string> links;
        for (std::size_t at = page.find("href=\"/"); at != std::string::npos; at = page.find("href=\"/", at + 1))
        {
            const std::size_t start = at + 6;
            std::string target = page.substr(start, page.find('"', start) - start);
            for (std::size_t amp = target.find("&amp;"); amp != std::string::npos; amp = target.find("&amp;", amp + 1))
                target.replace(amp, 5, "&");
            links.push_back(target);
        }
        return links;
    }

    std::string page;
};

// Every link answers 200 with something to show: no empty find, no query without rows.
TEST_F(console_page, every_link_shows_an_answer)
{
    std::size_t links = 0;
    for (const std::string & target : written_links())
    {
        // The history links are the script's (below).
        if (target.starts_with("/history?") || target.starts_with("/cluster_history?")) continue;
        SCOPED_TRACE(target);
        const http_reply r = get(target);
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_FALSE(r.body.empty());
        if (target.starts_with("/query_find"))
        {
            const bool jsonp = target.find("&callback=show") != std::string::npos;
            const rapidjson::Document found = jsonp ? jsonp_document(r.body, "show") : parse(r.body);
            ASSERT_TRUE(found.IsObject() && found.HasMember("results")) << r.body;
            EXPECT_GT(found["results"].Size(), 0u) << "a sample find shows entries";
        }
        if (target.starts_with("/query_exp"))
        {
            const std::size_t open = r.body.find('{');
            ASSERT_NE(open, std::string::npos) << r.body;
            const rapidjson::Document doc = parse(r.body.substr(open, r.body.rfind('}') + 1 - open));
            ASSERT_GT(doc["tables_count"].GetUint64(), 0u) << "a sample query shows rows";
            for (const auto & table : doc["tables"].GetArray()) EXPECT_GT(table["rows_count"].GetUint64(), 0u);
        }
        ++links;
    }
    EXPECT_GE(links, 13u);
}

// The bridge reads its own zone (here nine hours ahead of UTC); browsers far from it on either side
// get the three hours up to now.
TEST_F(console_page, history_links_ask_for_the_last_three_hours_in_any_time_zone)
{
    const std::optional<std::string> node = find_node();
    if (!node) GTEST_SKIP() << "node is not installed: the page's script cannot run";
    const kvn::testing::saved_time_zone saved;
    kvn::testing::saved_time_zone::use("JST-9");

    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    sim::seed_statistics_history(*ring, now * 10'000'000, std::chrono::hours(6));
    const http_reply topology = get("/topology");
    ASSERT_EQ(topology.status, 200) << topology.raw;
    const auto runner = dir.path() / "page_script.js";
    const auto answer = dir.path() / "topology.json";
    kvn::test::write_file(runner, page_script_runner);
    kvn::test::write_file(answer, topology.body);

    for (const char * browser_zone : {"America/Los_Angeles", "Pacific/Kiritimati", "Asia/Kathmandu", "UTC"})
    {
        SCOPED_TRACE(browser_zone);
        const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
        const std::string printed =
            run_node(*node, browser_zone, {runner.string(), KVN_CONSOLE_PAGE, answer.string()});
        const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
        const rapidjson::Document set = parse(printed);
        ASSERT_TRUE(set.IsObject()) << printed;
        for (const char * id : {"history", "cluster_history"})
        {
            ASSERT_TRUE(set.HasMember(id)) << printed;
            const std::string target = set[id].GetString();
            SCOPED_TRACE(target);
            EXPECT_NE(target.find("daemon=" + daemon(0) + "&"), std::string::npos);
            const http_reply r = get(target);
            ASSERT_EQ(r.status, 200) << r.raw;
            const rapidjson::Document doc = jsonp_document(r.body, "show");
            const std::int64_t start = utc_seconds(doc["start_date"].GetString());
            const std::int64_t end = utc_seconds(doc["end_date"].GetString());
            // The end is the minute the script ran in.
            EXPECT_LE(end, after);
            EXPECT_GT(end, before - 60);
            EXPECT_EQ(end - start, 3 * 3600);
            EXPECT_GT(doc["count"].GetUint(), 0u);
        }
    }
}

// A page view asks for the page and the browser's icon: both are served, and nothing is logged
// as an error.
TEST_F(console_page, a_page_view_finds_everything_it_asks_for)
{
    const http_reply view = get("/view/");
    ASSERT_EQ(view.status, 200);
    EXPECT_EQ(view.body, page);

    const http_reply icon = get("/favicon.ico");
    ASSERT_EQ(icon.status, 200) << icon.raw;
    EXPECT_EQ(icon.header("Content-Type"), "image/x-icon");
    // An icon directory of one image.
    ASSERT_GE(icon.body.size(), 6u);
    EXPECT_EQ(icon.body.substr(0, 6), std::string("\x00\x00\x01\x00\x01\x00", 6));

    for (const auto & line : lines())
        EXPECT_TRUE(line.level != "error" && line.level != "warning") << line.level << " " << line.text;
}

} // namespace
