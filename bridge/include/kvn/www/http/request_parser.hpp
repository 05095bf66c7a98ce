#pragma once

// The incremental parser of a request head: one byte per call, so that a request may arrive
// in any number of pieces. One parser serves one request and never resets itself.

#include "kvn/www/http/request.hpp"

#include <cstddef>
#include <utility>

namespace http::server3 {

class request_parser
{
public:
    enum class result_type
    {
        bad,
        complete,
        incomplete,
    };

    // Bounds on what a client may send before the head is complete. The head arrives from
    // anyone who can connect, so every part of it is capped; a request past a cap is bad.
    static constexpr std::size_t max_request_line = 8192;  // bytes, CR LF included
    static constexpr std::size_t max_header_line = 8192;   // bytes of one physical line, CR LF included
    static constexpr std::size_t max_headers = 100;
    static constexpr std::size_t max_head = 64 * 1024;     // the whole head, final CR LF included
    static constexpr int max_version = 999;                // each of the major and minor numbers

    // Takes the next byte; after a result other than incomplete the parser must not be fed again.
    result_type consume(request & req, char input);

    // Feeds [begin, end) until the head is complete or bad; returns the result and the position
    // after the last byte consumed.
    template <typename InputIterator>
    std::pair<result_type, InputIterator> parse(request & req, InputIterator begin, InputIterator end)
    {
        while (begin != end)
        {
            const result_type r = consume(req, *begin++);
            if (r != result_type::incomplete) return {r, begin};
        }
        return {result_type::incomplete, begin};
    }

private:
    enum class state
    {
        method_first,
        method_rest,
        uri_chars,
        version_h,
        version_t1,
        version_t2,
        version_p,
        version_slash,
        major_first,
        major_rest,
        minor_first,
        minor_rest,
        request_line_lf,
        header_line_start,
        header_continuation,
        header_name,
        header_space,
        header_value,
        header_line_lf,
        final_lf,
    };

    result_type transition(request & req, unsigned char c);

    state _state = state::method_first;
    std::size_t _line_bytes = 0;
    std::size_t _head_bytes = 0;
};

} // namespace http::server3
