// What one log call costs the thread that makes it: a line that is written (info), and a warning
// repeated from one call site, as a flood of refused requests makes it. The logger has no
// output, so only the producer's side is measured; the queue is emptied outside the timing.
// Apart from them, what a line costs the logger's own thread once it goes to a file.

#include "kvn/log/logger.hpp"
#include "kvn/log/output.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using kvn::log::level;

// Records logged between two flushes: well under the queue's capacity, so that no call meets a
// full queue.
constexpr std::int64_t flush_every = 8192;

class process_logger
{
public:
    process_logger() { kvn::log::start_logger(level::info, std::chrono::seconds(3600)); }
    ~process_logger() { kvn::log::stop_logger(); }
    process_logger(const process_logger &) = delete;
    process_logger & operator=(const process_logger &) = delete;
};

template <typename Call>
void log_calls(benchmark::State & state, Call call)
{
    const process_logger logger;
    std::int64_t i = 0;
    for (auto _ : state)
    {
        call(i);
        if (++i % flush_every == 0)
        {
            state.PauseTiming();
            kvn::log::flush();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(i);
}

void info_line(benchmark::State & state)
{
    log_calls(state, [](std::int64_t i) {
        kvn::log::write(level::info, "request {} served in {} us from {}", i, 42, "127.0.0.1:2836");
    });
}
BENCHMARK(info_line);

// The logger's own front end, with the thread and process ids given: what is left of a line's cost
// once the system calls that read the ids are paid.
void info_line_front_end(benchmark::State & state)
{
    log_calls(state, [](std::int64_t i) {
        kvn::log::process_logger()->log(level::info, 1, 2, "request {} served in {} us from {}", i, 42, "127.0.0.1:2836");
    });
}
BENCHMARK(info_line_front_end);

void repeated_warning(benchmark::State & state)
{
    log_calls(state, [](std::int64_t i) {
        kvn::log::write(level::warning,
                        "a request names node {}, which is neither a node of the configured cluster nor one of "
                        "allowed_nodes: answered 403",
                        i);
    });
}
BENCHMARK(repeated_warning);

void below_threshold(benchmark::State & state)
{
    log_calls(state, [](std::int64_t i) { kvn::log::write(level::debug, "not written {}", i); });
}
BENCHMARK(below_threshold);

// A batch of 256 lines written to a log file (opened and closed with each batch, as the logger
// does), per line.
void file_lines(benchmark::State & state)
{
    char name[] = "/tmp/kvn_log_bench_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
    {
        state.SkipWithError("cannot make a file");
        return;
    }
    ::close(fd);
    kvn::log::file_output out{std::string(name)};
    std::vector<kvn::log::log_packet> records;
    for (int i = 0; i < 256; ++i)
        records.emplace_back(level::info, 1, 2, "request {} served in {} us from {}", i, 42, "127.0.0.1:2836");
    std::vector<kvn::log::log_packet *> batch;
    for (auto & r : records) batch.push_back(&r);
    std::int64_t lines = 0;
    for (auto _ : state)
    {
        out.write_batch(batch.data(), batch.size());
        lines += static_cast<std::int64_t>(batch.size());
        if (lines % (256 * 1024) == 0)
        {
            state.PauseTiming();
            ::truncate(name, 0);
            state.ResumeTiming();
        }
    }
    ::unlink(name);
    state.SetItemsProcessed(lines);
}
BENCHMARK(file_lines);

} // namespace
