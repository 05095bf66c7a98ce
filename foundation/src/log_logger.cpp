#include "kvn/log/logger.hpp"

#include "kvn/sys/service.hpp"

#include <tbb/concurrent_queue.h>
#include <tbb/memory_pool.h>
#include <tbb/scalable_allocator.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace kvn::log {

namespace detail {

kvn::timespec packet_clock_now() noexcept
{
    ::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t ticks = static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
    return kvn::ticks_to_timespec(ticks);
}

} // namespace detail

namespace {

constexpr std::size_t batch_size = 1000;

using flush_task = sys::on_schedule<flush_log_task>;

// Creation and the last release run under this lock, so concurrent starts make one logger
// and a start never sees a half-destroyed one. Log calls never take it.
std::mutex g_lifecycle;
std::atomic<logger *> g_logger{nullptr};
std::int32_t g_references{0};
std::atomic_flag g_console_added;
std::atomic_flag g_syslog_warned;
flush_task * g_flush_task{nullptr};

// Calls holding the logger, counted in a few padded slots (one per thread, shared round robin)
// rather than one counter, so that producers on different cores do not contend for it.
constexpr std::size_t pin_slot_count = 16;

struct alignas(64) pin_slot
{
    std::atomic<std::uint32_t> calls{0};
};

pin_slot g_pin_slots[pin_slot_count];
std::atomic<std::size_t> g_next_pin_slot{0};

std::atomic<std::uint32_t> & own_pin_slot() noexcept
{
    thread_local std::atomic<std::uint32_t> & slot =
        g_pin_slots[g_next_pin_slot.fetch_add(1, std::memory_order_relaxed) % pin_slot_count].calls;
    return slot;
}

// After the logger has been unpublished: no new call can take it, so this ends once the
// calls already holding it return.
void wait_until_unpinned() noexcept
{
    for (auto & slot : g_pin_slots)
    {
        while (slot.calls.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
}

} // namespace

namespace detail {

logger_pin::logger_pin() noexcept
{
    // Without a logger nothing is counted, so calls after the last release stay cheap and
    // cannot keep a later release waiting.
    if (!g_logger.load(std::memory_order_acquire)) return;
    std::atomic<std::uint32_t> & slot = own_pin_slot();
    slot.fetch_add(1, std::memory_order_seq_cst);
    // Read again after counting: either the releasing thread sees this call counted, or this
    // call sees the logger gone (both sides are sequentially consistent).
    logger * const lg = g_logger.load(std::memory_order_seq_cst);
    if (!lg)
    {
        slot.fetch_sub(1, std::memory_order_release);
        return;
    }
    _slot = &slot;
    _logger = lg;
}

logger_pin::~logger_pin()
{
    if (_slot) _slot->fetch_sub(1, std::memory_order_release);
}

} // namespace detail

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot see the synchronisation inside TBB's allocator library, which is not
// instrumented: a record block freed by the writer and handed to a producer, or a queue page
// reused, looks like a race. Under it records and queue pages come from the ordinary heap.
struct record_pool
{
    void * malloc(std::size_t size) noexcept { return ::operator new(size, std::nothrow); }
    void free(void * block) noexcept { ::operator delete(block); }
};
using queue_allocator = std::allocator<log_packet *>;
#else
using record_pool = tbb::memory_pool<std::allocator<char>>;
using queue_allocator = tbb::scalable_allocator<log_packet *>;
#endif

static_assert(std::is_trivially_destructible_v<log_packet>, "records are freed by returning their block");
static_assert(repeat_limit::period == std::chrono::seconds(1), "the reports of lines left out say \"1 a second\"");

struct logger::state
{
    state() { queue.set_capacity(static_cast<std::ptrdiff_t>(max_queued_records)); }

    // Held for a whole flush, and while an output is added, so that the writer never walks
    // the outputs while they change.
    std::mutex mutex;
    std::map<std::uint64_t, output> outputs;
    std::atomic<std::uint64_t> next_output_id{0};
    record_pool pool;
    tbb::concurrent_bounded_queue<log_packet *, queue_allocator> queue;
    // Records lost to a full queue since the last report.
    std::atomic<std::uint64_t> dropped{0};
    repeat_limit repeats;

    // Takes up to one batch off the queue, but no more than `remaining`, writes it to every
    // output and frees it. Returns whether the batch was short, i.e. the flush is done.
    bool write_batch(std::size_t & remaining)
    {
        std::array<log_packet *, batch_size> batch;
        const std::size_t limit = std::min(batch_size, remaining);
        std::size_t count = 0;
        while (count < limit && queue.try_pop(batch[count])) ++count;
        remaining -= count;
        write_to_outputs(batch.data(), count);
        for (std::size_t i = 0; i < count; ++i) pool.free(batch[i]);
        return count < batch_size;
    }

    void write_to_outputs(log_packet * const * records, std::size_t count)
    {
        for (auto & [id, out] : outputs)
        {
            std::visit([&](auto & o) { o.write_batch(records, count); }, out);
        }
    }

    // What the flush says of its own, after the records that were waiting: the records a full
    // queue lost, and the lines the repeat limit left out. Reported whatever the threshold: the
    // lines they stand for had passed it. Built on this thread's stack, a few at a time, so that
    // they need no pool block and a flush from a crash handler uses little stack.
    void write_reports()
    {
        constexpr std::size_t chunk = 8;
        struct alignas(log_packet) storage
        {
            unsigned char bytes[sizeof(log_packet)];
        };
        std::array<storage, chunk> room;
        std::array<log_packet *, chunk> held;
        std::size_t count = 0;
        const auto add = [&](level l, fmt::string_view format, const auto &... args) {
            held[count] = ::new (room[count].bytes)
                log_packet(l, sys::current_thread_id(), sys::current_process_id(), format, args...);
            if (++count == chunk)
            {
                write_to_outputs(held.data(), count);
                count = 0;
            }
        };

        if (const std::uint64_t lost = dropped.exchange(0, std::memory_order_relaxed); lost != 0)
        {
            add(level::warning, "{} log records dropped: the log queue was full", lost);
        }
        repeats.take_left_out([&](const repeat_limit::left_out & r) {
            if (r.format == nullptr)
            {
                add(r.kind_level, "{} lines of other kinds were left out (over {} of one kind at once, then 1 a second)",
                    r.count, repeat_limit::burst);
            }
            else
            {
                add(r.kind_level, "{} lines like \"{}\" were left out (over {} of one kind at once, then 1 a second)",
                    r.count, r.format, repeat_limit::burst);
            }
        });
        if (count != 0) write_to_outputs(held.data(), count);
    }
};

logger::logger(level threshold) : _threshold(threshold), _state(std::make_unique<state>())
{
}

logger::~logger()
{
    flush();
}

bool logger::admit_repeat(const void * kind, const char * format, level l) noexcept
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return _state->repeats.admit(kind, format, l, std::chrono::duration_cast<std::chrono::nanoseconds>(now));
}

void * logger::allocate_packet() noexcept
{
    try
    {
        return _state->pool.malloc(sizeof(log_packet));
    }
    catch (...)
    {
        return nullptr;
    }
}

void logger::release_packet(log_packet * packet) noexcept
{
    _state->pool.free(packet);
}

void logger::enqueue(log_packet * packet) noexcept
{
    try
    {
        if (_state->queue.try_push(packet)) return;
        _state->dropped.fetch_add(1, std::memory_order_relaxed);
    }
    catch (...)
    {
    }
    release_packet(packet);
}

std::uint64_t logger::add_output(output o)
{
    std::lock_guard lock(_state->mutex);
    const std::uint64_t id = _state->next_output_id.fetch_add(1);
    _state->outputs.emplace(id, std::move(o));
    return id;
}

void logger::flush()
{
    std::lock_guard lock(_state->mutex);
    // Only what is queued now: the count can only grow until this flush takes records.
    std::size_t remaining = static_cast<std::size_t>(std::max<std::ptrdiff_t>(_state->queue.size(), 0));
    while (!_state->write_batch(remaining))
    {
    }
    _state->write_reports();
    for (auto & [id, out] : _state->outputs)
    {
        std::visit([](auto & o) { o.after_flush(); }, out);
    }
}

logger * process_logger() noexcept
{
    return g_logger.load(std::memory_order_acquire);
}

void flush_log_task::operator()() const
{
    flush();
}

void flush()
{
    const detail::logger_pin pin;
    if (logger * const lg = pin.get()) lg->flush();
}

bool logs_at(level l) noexcept
{
    const detail::logger_pin pin;
    const logger * const lg = pin.get();
    return lg != nullptr && level_rank(l) >= level_rank(lg->threshold());
}

void start_logger(level threshold, std::chrono::seconds flush_interval)
{
    std::lock_guard lock(g_lifecycle);
    if (g_logger.load(std::memory_order_relaxed))
    {
        ++g_references;
        return;
    }

    g_console_added.clear();
    g_syslog_warned.clear();

    auto lg = std::make_unique<logger>(threshold);
    g_references = 1;
    g_logger.store(lg.release(), std::memory_order_seq_cst);

    // The task raises a period below its minimum itself; a failed start is logged by the
    // service and only costs the periodic flushes.
    g_flush_task = new flush_task("asynchronous logger", flush_interval);
    g_flush_task->start();
}

void stop_logger()
{
    std::lock_guard lock(g_lifecycle);
    logger * const lg = g_logger.load(std::memory_order_relaxed);
    if (!lg || --g_references != 0) return;

    if (g_flush_task)
    {
        g_flush_task->stop();
        delete g_flush_task;
        g_flush_task = nullptr;
    }

    // Unpublish first, then wait for the calls that still hold the logger: from here on a log
    // call does nothing, and the destructor writes everything queued so far.
    g_logger.store(nullptr, std::memory_order_seq_cst);
    wait_until_unpinned();
    delete lg;

    g_console_added.clear();
    g_syslog_warned.clear();
}

void add_file_output(const std::string & path)
{
    const detail::logger_pin pin;
    logger * const lg = pin.get();
    if (!lg) return;
    if (path.empty()) throw std::invalid_argument("An empty path is not a valid log output");
    lg->add_output(file_output{boost::filesystem::path(path)});
    write(level::info, "will log to the file {}", path);
}

void init(std::string_view program_name, const config::logger & settings)
{
    start_logger(settings.log_level, settings.flush_interval);

    if (!settings.log_directory.empty())
    {
        const boost::filesystem::path file = settings.log_directory / (std::string(program_name) + ".log");
        add_file_output(file.string());
    }

    const detail::logger_pin pin;
    if (settings.log_to_console && pin.get() && !g_console_added.test_and_set())
    {
        std::ios_base::sync_with_stdio(false);
        pin.get()->add_output(console_output{});
        std::fflush(stdout);
        write(level::info, "will log to the console");
    }

    if (settings.log_to_syslog && pin.get() && !g_syslog_warned.test_and_set())
    {
        write(level::warning, "logging to syslog is not supported by this platform");
    }
}

} // namespace kvn::log
