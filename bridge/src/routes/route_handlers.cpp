#include "kvn/www/routes/route_handlers.hpp"

#include "kvn/client/admin/cluster_status.hpp"
#include "kvn/client/admin/node_config_entry.hpp"
#include "kvn/client/admin/node_status_entry.hpp"
#include "kvn/client/admin/past_statuses.hpp"
#include "kvn/client/core/failed_node.hpp"
#include "kvn/alias.hpp"
#include "kvn/json/document.hpp"
#include "kvn/log/logger.hpp"
#include "kvn/query/execution/find.hpp"
#include "kvn/query/execution/result_tables.hpp"
#include "kvn/query/execution/select_engine.hpp"
#include "kvn/sys/memory.hpp"
#include "kvn/sys/memory_budget.hpp"
#include "kvn/sys/memory_rest.hpp"
#include "kvn/sys/turn_gate.hpp"
#include "kvn/www/routes/json_reply.hpp"
#include "kvn/www/http/mime_types.hpp"
#include "kvn/www/routes/node_admission.hpp"
#include "kvn/www/routes/release.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <fmt/format.h>
#include <rapidjson/document.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace kvn::www {

namespace {

using handle_ptr = client_pool::handle_ptr;

// A result with the status alone: the request handler sends the status's stock page.
route_reply status_only(std::int32_t code) { return route_reply{code, {}, {}}; }

std::string mebibytes(std::size_t bytes)
{
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

// How Boost.Filesystem writes a path to a stream: quoted, '"' and '&' escaped with '&'.
std::string stream_quoted(const boost::filesystem::path & p)
{
    std::ostringstream out;
    out << p;
    return out.str();
}

kvn::client::tracker & tracker_of(kvn::client::handle & h) { return h.tracker(); }

// The first steps of every handler that talks to the cluster: a connected handle, or the reply of
// the code that prevented it.
struct connection
{
    handle_ptr handle;
    route_reply refused = status_only(0);
};

connection connect(client_pool & pool, const credentials & creds, const endpoint & daemon)
{
    bool full = false;
    auto [h, code] =
        pool.get(cluster_uri_of(daemon), creds.cluster_public_key, creds.user_name, creds.user_secret_key, &full);
    if (full) return {nullptr, pool_full_reply(pool)};
    if (code != kvn_e_ok) return {nullptr, connection_error_reply(code, daemon)};
    return {std::move(h), status_only(0)};
}

// Gives a buffer the library handed out back through its handle when the handler is done with it,
// on every way out, a thrown one included.
class api_buffer_guard
{
public:
    api_buffer_guard(kvn::client::handle * h, const void * address) noexcept : _handle(h), _address(address) {}
    ~api_buffer_guard() { release_api_buffer(_handle, _address, tracker_of); }

    api_buffer_guard(const api_buffer_guard &) = delete;
    api_buffer_guard & operator=(const api_buffer_guard &) = delete;

private:
    kvn::client::handle * _handle;
    const void * _address;
};

// A library entry that writes a document of the whole cluster into a string.
using cluster_document_getter = kvn_error_t (*)(kvn_handle_t, std::string &);

route_reply cluster_json_reply(client_pool & pool, const credentials & creds, const endpoint & daemon,
                               const std::string & callback, cluster_document_getter getter, std::string_view context)
{
    connection c = connect(pool, creds, daemon);
    if (!c.handle) return std::move(c.refused);
    std::string document;
    if (const kvn_error_t code = getter(c.handle.get(), document)) return error_reply(code, context);
    return json_reply(callback, document);
}

struct query_result_deleter
{
    void operator()(kvn_query_result_t * result) const noexcept { free_query_result_tables(result); }
};

// One select as the process's memory rest sees it, from its start to the end of its memory: a large
// select leaves the allocators holding the memory its columns, rows and buffers took, which goes
// back to the system once no query has run for a moment after it.
class query_memory_watch
{
public:
    // Rows of this many bytes in the select's grid make it a large one.
    static constexpr std::size_t large_grid_bytes = 4 * kvn::sys::large_buffer_bytes;

    query_memory_watch() noexcept { kvn::sys::memory_rest::instance().started(); }
    ~query_memory_watch() { kvn::sys::memory_rest::instance().ended(_large); }

    query_memory_watch(const query_memory_watch &) = delete;
    query_memory_watch & operator=(const query_memory_watch &) = delete;

    void grid(const kvn::query::select_result & grid) noexcept
    {
        std::size_t bytes = 0;
        for (const auto & t : grid)
            bytes += t.columns.row_count() * (sizeof(kvn::timespec) + t.columns.column_count() * sizeof(kvn_point_result_t));
        _large = _large || bytes >= large_grid_bytes;
    }

private:
    bool _large{false};
};

} // namespace

bool history_range_valid(time_point start, time_point end) noexcept
{
    // The cluster's time-series arithmetic counts nanoseconds since 1970 in 64 bits.
    constexpr time_point limit = std::numeric_limits<time_point>::max() / 100;
    const auto representable = [](time_point t) { return t >= -limit && t <= limit; };
    return representable(start) && representable(end) && start <= end;
}

std::string cluster_uri_of(const endpoint & daemon) { return "kvn://" + kvn::network::endpoint_to_string(daemon); }

namespace {

route_reply status_of_error(kvn_error_t code)
{
    switch (code)
    {
    case kvn_e_ok: return status_only(200);
    case kvn_e_alias_not_found: return status_only(404);
    case kvn_e_invalid_argument:
    case kvn_e_invalid_query: return status_only(400);
    case kvn_e_host_not_found:
    case kvn_e_connection_reset:
    case kvn_e_not_connected:
    case kvn_e_connection_refused:
    // The client pool is full: the bridge is busy, not broken.
    case kvn_e_try_again: return status_only(503);
    case kvn_e_not_implemented: return status_only(501);
    default: return status_only(500);
    }
}

// The reply of a failure carries its code, by which the pool tells a cluster that cannot be reached.
route_reply reply_of_error(kvn_error_t code)
{
    route_reply result = status_of_error(code);
    result.error = code;
    return result;
}

} // namespace

namespace {

thread_local bool in_named_node_scope = false;

route_reply logged_error_reply(kvn_error_t code, std::string_view context, const std::optional<endpoint> & node)
{
    // The request's own mistakes (4xx) and the cluster's failures share this line but not its
    // kind, so that a flood of bad requests, which the log cuts short, cannot hide the first
    // lines of a cluster going away; nor do the failures of the configured cluster and those of a
    // node a client named, so that a client asking a failing node at will cannot hide them either.
    // One kind each: a failure of the configured cluster, of a named node, or a mistake, with its
    // node named or not.
    static constexpr char kinds[3][2] = {};
    route_reply result = reply_of_error(code);
    const bool mistake = result.status >= 400 && result.status < 500;
    const kvn::log::line_kind kind{&kinds[mistake ? 2 : in_named_node_scope ? 1 : 0][node ? 1 : 0]};
    if (node)
    {
        kvn::log::write(kind, kvn::log::level::error, "an error (context: {}, code {:#x}) with node {}: {}", context,
                        static_cast<std::uint32_t>(code), kvn::network::endpoint_to_string(*node),
                        kvn_error_message(code));
    }
    else
    {
        kvn::log::write(kind, kvn::log::level::error, "an error (context: {}, code {:#x}): {}", context,
                        static_cast<std::uint32_t>(code), kvn_error_message(code));
    }
    return result;
}

} // namespace

named_node_scope::named_node_scope() noexcept : _outer(in_named_node_scope) { in_named_node_scope = true; }

named_node_scope::~named_node_scope() { in_named_node_scope = _outer; }

route_reply error_reply(kvn_error_t code, std::string_view context)
{
    // Only a connection's failure is about a node; a code of another origin that follows a failed
    // exchange (a node skipped on the way, say) is not.
    const bool about_a_connection = (static_cast<std::uint32_t>(code) & 0xF0000000u) == kvn_e_origin_connection;
    return logged_error_reply(code, context, about_a_connection ? kvn::client::failed_node() : std::nullopt);
}

route_reply connection_error_reply(kvn_error_t code, const endpoint & node)
{
    return logged_error_reply(code, "connect to client", node);
}

route_reply pool_full_reply(const client_pool & pool)
{
    kvn::log::write(kvn::log::level::warning,
                    "the pool of client handles is full: {} handles (default_max_handles), each connected or in use "
                    "by a request, none failed and free to give its place up: a request for another cluster is "
                    "answered 503",
                    pool.max_handles());
    // The bridge's own limit: the node asked for is not at fault.
    return logged_error_reply(kvn_e_try_again, "connect to client", std::nullopt);
}

route_reply node_json_reply(client_pool & pool, const credentials & creds, const endpoint & node,
                            const std::string & callback, node_document_getter getter)
{
    connection c = connect(pool, creds, node);
    if (!c.handle) return std::move(c.refused);

    const char * content = nullptr;
    std::size_t size = 0;
    if (const kvn_error_t code = getter(c.handle.get(), node, &content, &size)) return error_reply(code, "get JSON");
    const api_buffer_guard release(c.handle.get(), content);
    if (content == nullptr || size == 0)
    {
        kvn::log::write(kvn::log::level::error, "wrong content returned: content {:p}, content size {}",
                        static_cast<const void *>(content), size);
        return status_only(500);
    }

    const std::size_t length = content[size - 1] == '\0' ? size - 1 : size;
    return json_reply(callback, std::string(content, length));
}

route_reply on_redirect(const redirect & r)
{
    route_reply result = status_only(302);
    result.content = r.target;
    result.content_type = "text/html";
    return result;
}

route_reply on_serve_file(const serve_file & r, const std::shared_ptr<kvn::sys::memory_budget> & replies)
{
    // One stat answers both questions (is there a file, how large is it), with the errors the
    // file system library gives for each: a path that cannot be looked up, then one that is not a
    // regular file.
    struct stat info{};
    if (::stat(r.path.c_str(), &info) != 0)
    {
        const boost::system::error_code ec(errno, boost::system::system_category());
        kvn::log::write(kvn::log::level::error, "could not find the file {}: {}", stream_quoted(r.path), ec.message());
        return status_only(404);
    }
    if (!S_ISREG(info.st_mode))
    {
        const boost::system::error_code ec(EPERM, boost::system::system_category());
        kvn::log::write(kvn::log::level::error, "could not get file {} size: {}", stream_quoted(r.path), ec.message());
        return status_only(404);
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // The file is held whole until its reply is written: counted before it is read.
    kvn::sys::memory_charge held;
    try
    {
        held = kvn::sys::memory_charge(replies, size);
    }
    catch (const kvn::sys::memory_budget_exceeded &)
    {
        // Larger than the whole budget, it can never be served; otherwise it can once replies in
        // flight have gone.
        const bool never = size > replies->limit();
        kvn::log::write(kvn::log::level::warning, "cannot serve the file {} ({}): {} (total_memory_mib, {})",
                        stream_quoted(r.path), mebibytes(size),
                        never ? "it is larger than the memory of all replies"
                              : "the replies in flight hold the memory of all replies",
                        mebibytes(replies->limit()));
        return status_only(never ? 500 : 503);
    }

    // Closed on every way out, a body too large to hold (which throws) included.
    struct open_file
    {
        int fd;
        ~open_file()
        {
            if (fd >= 0) ::close(fd);
        }
    };
    const open_file file{::open(r.path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
    {
        kvn::log::write(kvn::log::level::error, "could not open the file {}", stream_quoted(r.path));
        return status_only(500);
    }
    route_reply result = status_only(200);
    result.content.resize(size);
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::read(file.fd, result.content.data() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // an error, or the file shrank since the stat
        done += static_cast<std::size_t>(n);
    }
    if (done != size)
    {
        kvn::log::write(kvn::log::level::error, "could not read from file {}", stream_quoted(r.path));
        return status_only(500);
    }
    result.content_type = http::server3::mime_types::extension_to_type(r.path.extension().string());
    result.memory = std::move(held);
    return result;
}

route_reply on_status(client_pool & pool, const credentials & creds, const status & r)
{
    return node_json_reply(pool, creds, r.daemon, r.callback, &kvn::admin::node_status_json);
}

route_reply on_config(client_pool & pool, const credentials & creds, const config & r)
{
    return node_json_reply(pool, creds, r.daemon, r.callback, &kvn::admin::node_config_json);
}

route_reply on_topology(client_pool & pool, const credentials & creds, const topology & r)
{
    return node_json_reply(pool, creds, r.daemon, r.callback, &kvn::admin::node_topology_json);
}

route_reply on_cluster_status(client_pool & pool, const credentials & creds, const cluster_status & r)
{
    return cluster_json_reply(pool, creds, r.daemon, r.callback, &kvn::admin::cluster_status_json,
                              "retrieve cluster status");
}

route_reply on_cluster_topology(client_pool & pool, const credentials & creds, const cluster_topology & r)
{
    return cluster_json_reply(pool, creds, r.daemon, r.callback, &kvn::admin::cluster_topology_json,
                              "retrieve cluster topology");
}

route_reply on_past_statuses(client_pool & pool, const credentials & creds, const past_statuses & r)
{
    if (!history_range_valid(r.start, r.end)) return status_only(400);
    connection c = connect(pool, creds, r.daemon);
    if (!c.handle) return std::move(c.refused);
    std::string document;
    const kvn_error_t code = kvn::admin::node_past_statuses_json(&r.start, &r.end, c.handle.get(), r.daemon, document);
    // A node whose series does not exist yet has an empty past, not a missing one.
    if (code == kvn_e_alias_not_found)
        kvn::admin::empty_past_statuses_json(document, &r.start, &r.end);
    else if (code != kvn_e_ok)
        return error_reply(code, "node statistics retrieval");
    return json_reply(r.callback, document);
}

route_reply on_cluster_past_statuses(client_pool & pool, const credentials & creds, const cluster_past_statuses & r)
{
    if (!history_range_valid(r.start, r.end)) return status_only(400);
    connection c = connect(pool, creds, r.daemon);
    if (!c.handle) return std::move(c.refused);
    std::string document;
    if (const kvn_error_t code = kvn::admin::cluster_past_statuses_json(&r.start, &r.end, c.handle.get(), document))
        return error_reply(code, "cluster statistics retrieval");
    return json_reply(r.callback, document);
}

route_reply on_get(client_pool & pool, const credentials & creds, const get & r)
{
    connection c = connect(pool, creds, r.daemon);
    if (!c.handle) return std::move(c.refused);

    const kvn::id key = kvn::alias_hash(r.alias.c_str());
    const void * content = nullptr;
    std::uint64_t size = 0;
    if (const kvn_error_t code = kvn_blob_get(c.handle.get(), &key, &content, &size, 0, 0))
        return error_reply(code, "get alias");

    route_reply result;
    {
        const api_buffer_guard release(c.handle.get(), content);
        result = json_reply(r.callback, blob_to_json(r.alias, content, static_cast<std::size_t>(size)));
    }

    if (!result.content.empty()) return result;
    kvn::log::write(kvn::log::level::error, "could not convert alias {}'s data of size {}", r.alias, size);
    return status_only(500);
}

route_reply on_resolve(const resolve & r)
{
    const boost::asio::ip::tcp::endpoint where(r.address, 303);
    boost::asio::io_context io(1);
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    const auto results = resolver.resolve(where, ec);
    if (ec)
    {
        kvn::log::write(kvn::log::level::error, "could not resolve {}: {}", r.address.to_string(), ec.message());
        return status_only(500);
    }
    if (results.empty())
    {
        kvn::log::write(kvn::log::level::error, "could not resolve {}", r.address.to_string());
        return status_only(404);
    }
    const std::string host = results.begin()->host_name();
    rapidjson::Document document(rapidjson::kObjectType);
    document.AddMember("hostname",
                       rapidjson::Value(host.c_str(), static_cast<rapidjson::SizeType>(host.size()), document.GetAllocator()),
                       document.GetAllocator());
    return json_reply(r.callback, kvn::json::document_to_string(document));
}

route_reply on_unknown(const unknown &) { return status_only(400); }

route_reply on_query_find(client_pool & pool, const credentials & creds, const query_find & r)
{
    connection c = connect(pool, creds, r.daemon);
    if (!c.handle) return std::move(c.refused);
    if (r.query.empty()) return status_only(400);
    kvn::client::find_result found;
    if (const kvn_error_t code = kvn::query::query_find(*c.handle, r.query, found))
        return error_reply(code, "query find");

    std::vector<std::string> aliases;
    aliases.reserve(found.entries.size());
    for (const auto & entry : found.entries)
    {
        const std::string_view bytes = entry.alias.as_string_view();
        aliases.emplace_back(bytes.substr(0, bytes.empty() ? 0 : bytes.size() - 1));
    }
    route_reply result = json_reply(r.callback, find_results_to_json(r.query, aliases));
    if (!result.content.empty()) return result;
    kvn::log::write(kvn::log::level::error, "could not convert alias");
    return status_only(500);
}

namespace {

// The reply of a query that ended before its document was written: the code it ended with, made
// the budget's own when a memory limit refused the query, and a log line that says which.
route_reply query_failed(kvn_error_t code, const query_exp & r, const kvn::sys::memory_budget * budget)
{
    code = kvn::query::memory_budget_code(code);
    if (budget != nullptr && budget->refusal() != kvn::sys::memory_refusal::none)
    {
        const bool own = budget->refusal() == kvn::sys::memory_refusal::own;
        kvn::log::write(kvn::log::level::warning,
                        "query of {} bytes refused: it needed more than {} of memory ({}), {} held when refused",
                        r.query.size(),
                        mebibytes(own ? budget->limit() : budget->parent()->limit()),
                        own ? "query_memory_mib, the budget of one query"
                            : "total_memory_mib, the budget of all queries and replies at once",
                        mebibytes(budget->peak()));
        // The budget cut the query short, whatever exchange it was in: no node failed.
        return logged_error_reply(code, "query exp", std::nullopt);
    }
    return error_reply(code, "query exp");
}

// The query from its text to its document, under the memory budget in force on the thread. Throws
// std::bad_alloc (a refused budget among them) and kvn_error_t (the request's deadline passed).
route_reply run_query_exp(kvn::client::handle & h, const query_exp & r, kvn::query::select_plan & plan,
                          kvn::query::select_result & grid, query_memory_watch & memory)
{
    if (const kvn_error_t code = kvn::query::query_exp(h, r.query, plan, grid))
        return query_failed(code, r, kvn::sys::current_memory_budget());

    // The C result and the document of a large result are heavy steps: they wait their turn at the
    // processors, so that the status routes meanwhile keep a processor's share.
    const kvn::sys::turn turn = kvn::sys::take_compute_turn();
    if (!turn) throw kvn_e_timeout;
    // Held until the C result is given back, after the document is written.
    const kvn::sys::memory_charge rows =
        kvn::sys::charge_current_budget(query_result_bytes(grid, plan.offset, plan.limit));
    kvn_query_result_t * built = nullptr;
    build_query_result_tables(grid, plan.expression_names, plan.offset, plan.limit, &built);
    // The grid's cells are in the C result now: its memory goes back before the document takes as
    // much again.
    memory.grid(grid);
    grid.release();
    {
        std::unique_ptr<kvn_query_result_t, query_result_deleter> untracked(built);
        untracked->scanned_rows_count = plan.scanned_rows;
        h.tracker().insert<kvn::client::tracked_kind::query_result>(built, 0);
        untracked.release();
    }
    route_reply reply;
    {
        const api_buffer_guard release(&h, built);
        kvn::sys::memory_charge document = kvn::sys::charge_current_budget(0);
        reply = json_reply(r.callback, query_results_to_json(r.query, *built, r.date_format, &document));
        document.resize(reply.content.size());
        // The document outlives the query, in its reply: from here on only the budget of all
        // replies holds it.
        reply.memory = std::move(document).to_parent();
    }
    if (!reply.content.empty()) return reply;
    kvn::log::write(kvn::log::level::error, "could not convert query_exp results");
    return status_only(500);
}

} // namespace

route_reply on_query_exp(client_pool & pool, const credentials & creds, const query_exp & r, const query_memory * limits)
{
    // First made, last gone: it sees the query's memory freed.
    query_memory_watch memory;
    connection c = connect(pool, creds, r.daemon);
    if (!c.handle) return std::move(c.refused);
    if (r.query.empty()) return status_only(400);
    // Before the plan and the grid, which count against it and must be gone before it goes.
    const std::shared_ptr<kvn::sys::memory_budget> budget =
        limits == nullptr ? nullptr : std::make_shared<kvn::sys::memory_budget>(limits->query_bytes, limits->shared);
    const kvn::sys::memory_budget_scope scope(budget.get());
    kvn::query::select_plan plan;
    kvn::query::select_result grid;
    try
    {
        return run_query_exp(*c.handle, r, plan, grid, memory);
    }
    catch (const kvn_error_t code)
    {
        free_blob_contents(grid);
        return query_failed(code, r, budget.get());
    }
    catch (const std::bad_alloc &)
    {
        free_blob_contents(grid);
        return query_failed(kvn_e_no_memory_local, r, budget.get());
    }
}

route_reply route_visitor::dispatch(const route & r) const { return std::visit(*this, r); }

route_dispatch make_route_dispatch(std::shared_ptr<client_pool> pool, std::shared_ptr<node_admission> admission,
                                   std::shared_ptr<const query_memory> memory)
{
    return [pool = std::move(pool), admission = std::move(admission), memory = std::move(memory)](
               const route & r, const credentials & creds) {
        return dispatch_admitted(*admission, *pool, creds, r, memory.get());
    };
}

} // namespace kvn::www
