#pragma once

// The reply record: an HTTP/1.0 status line from a fixed table, the header lines and the body,
// written in one gathered write.

#include "kvn/sys/memory_budget.hpp"
#include "kvn/www/http/request.hpp"

#include <boost/asio/buffer.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace http::server3 {

struct reply
{
    int status = 0;
    // Written in this order.
    std::vector<header> headers;
    std::string content;
    // The content's bytes on the bridge's memory budget, held until the reply goes.
    kvn::sys::memory_charge memory{};

    // The reply as it goes on the wire, without copying: the ranges point into this reply and
    // into constant strings, so the reply must stay alive and unchanged until the write is done.
    std::vector<boost::asio::const_buffer> to_buffers() const;

    // The small fixed page of a status with its "Content-Length" and "Content-Type" headers.
    // The status is kept as given; one outside the table is written as 500 with the 500 page.
    static reply stock_reply(int status);
};

// The status line of a status, CR LF included; the 500 line for a status outside the table.
std::string_view status_line(int status) noexcept;

// The stock page of a status; the 500 page for a status outside the table.
std::string_view stock_page(int status) noexcept;

} // namespace http::server3
