#pragma once

#include "kvn/config/logger.hpp"
#include "kvn/log/level.hpp"
#include "kvn/log/log_packet.hpp"
#include "kvn/log/output.hpp"
#include "kvn/log/repeat_limit.hpp"
#include "kvn/sys/process.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace kvn::log {

// The process logger: producers on any thread queue fixed-size records without locks;
// a writer task drains the queue into the outputs every flush interval.
class logger
{
public:
    // Records waiting for the writer. At about 300 bytes a record the queue holds at most
    // ~20 MB, however much faster than the outputs the producers are; at one flush a second
    // that still absorbs bursts of 65,536 lines. Records logged while it is full are dropped,
    // counted, and the count is reported by the next flush.
    static constexpr std::size_t max_queued_records = std::size_t{1} << 16;

    logger(level threshold);
    ~logger();

    logger(const logger &) = delete;
    logger & operator=(const logger &) = delete;

    // Front end: below the threshold costs one comparison; never throws, never blocks. The line's
    // kind is its format.
    template <typename... Args>
    void log(level l, std::uint32_t tid, std::uint32_t pid, fmt::string_view format, const Args &... args) noexcept
    {
        log(line_kind{format.data()}, l, tid, pid, format, args...);
    }

    // The same, of the kind named. A line that the repeat limit leaves out costs no formatting.
    template <typename... Args>
    void log(line_kind kind, level l, std::uint32_t tid, std::uint32_t pid, fmt::string_view format,
             const Args &... args) noexcept
    {
        if (level_rank(l) < level_rank(_threshold)) return;
        if (kind.id != nullptr && repeats_limited(l) && !admit_repeat(kind.id, format.data(), l)) return;
        void * block = allocate_packet();
        if (!block) return;
        auto * packet = ::new (block) log_packet(l, tid, pid, format, args...);
        if (packet->length == 0)
        {
            release_packet(packet);
            return;
        }
        enqueue(packet);
    }

    level threshold() const noexcept { return _threshold; }

    // Returns the new output's id. Safe while another thread flushes.
    std::uint64_t add_output(output o);

    // Writes what is queued when it begins, on the calling thread; records queued meanwhile
    // wait for the next flush, so producers faster than the outputs cannot keep it going. Then,
    // for each kind of line that the repeat limit left out since the last flush, one line that
    // says how many.
    void flush();

private:
    bool admit_repeat(const void * kind, const char * format, level l) noexcept;
    void * allocate_packet() noexcept;
    void release_packet(log_packet * packet) noexcept;
    void enqueue(log_packet * packet) noexcept;

    struct state;

    const level _threshold;
    std::unique_ptr<state> _state;
};

// The writer's periodic job: flushes the process logger when one exists.
struct flush_log_task
{
    void operator()() const;
};

// The process logger, or null when none exists. Dereferencing it is safe only where no last
// release can run meanwhile; write and flush pin the logger themselves.
logger * process_logger() noexcept;

namespace detail {

// Keeps the process logger alive for one call: the last release unpublishes the logger, then
// waits until no call holds it before destroying it. Null when no logger exists.
class logger_pin
{
public:
    logger_pin() noexcept;
    ~logger_pin();

    logger_pin(const logger_pin &) = delete;
    logger_pin & operator=(const logger_pin &) = delete;

    logger * get() const noexcept { return _logger; }

private:
    std::atomic<std::uint32_t> * _slot{nullptr};
    logger * _logger{nullptr};
};

} // namespace detail

// Starts logging for the program: creates (or references) the logger and adds its outputs.
void init(std::string_view program_name, const config::logger & settings);

// Creates the process logger, or only adds a reference when it exists.
void start_logger(level threshold, std::chrono::seconds flush_interval);

// Drops one reference; the last one stops the writer, writes everything queued and destroys the
// logger. Log calls made meanwhile on other threads are either written or do nothing.
void stop_logger();

// Adds a file output; does nothing without a logger; an empty path is an invalid argument.
void add_file_output(const std::string & path);

// Writes everything queued now when a logger exists.
void flush();

// Whether a record of level `l` would be written now: a logger exists and its threshold lets
// the level through.
bool logs_at(level l) noexcept;

// Logs with the calling thread's and process's ids; does nothing (formats nothing) without a logger.
// The line's kind, for the repeat limit, is the one named, or else its format.
template <typename... Args>
void write(line_kind kind, level l, fmt::string_view format, const Args &... args) noexcept
{
    const detail::logger_pin pin;
    if (logger * const lg = pin.get())
        lg->log(kind, l, sys::current_thread_id(), sys::current_process_id(), format, args...);
}

template <typename... Args>
void write(level l, fmt::string_view format, const Args &... args) noexcept
{
    write(line_kind{format.data()}, l, format, args...);
}

} // namespace kvn::log
