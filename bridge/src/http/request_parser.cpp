/*
 * Parses an HTTP request head one byte at a time. consume enforces caps on the whole head and on
 * each line, then transition moves a state machine that appends the method, URI, version digits
 * and headers to the request as it goes. Each call returns incomplete until the LF after the blank
 * line, which gives complete, and any byte that breaks the grammar or a cap gives bad. State and
 * counters persist between calls, so a head may arrive split over any number of reads, as long as
 * the same request object is passed each time.
 */
#include "kvn/www/http/request_parser.hpp"

namespace http::server3 {

namespace {

// Control bytes are 0 to 31 and DEL.
bool is_control(unsigned char c) noexcept
{
    return c <= 31 || c == 127;
}

// These are the bytes that may not appear in a token, which is to say a method or a header name.
bool is_separator(unsigned char c) noexcept
{
    switch (c)
    {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=': case '{': case '}': case ' ': case '\t':
        return true;
    default:
        return false;
    }
}

bool is_token(unsigned char c) noexcept
{
    // Bytes of 128 and above are refused too, so methods and header names are plain ASCII.
    return c <= 127 && !is_control(c) && !is_separator(c);
}

bool is_digit(unsigned char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Adds a decimal digit to a version number; false when the number would pass the cap.
bool add_digit(int & number, unsigned char c) noexcept
{
    // The cap is checked before the store, so a refused digit leaves number unchanged. For
    // example, major 1 followed by '2' tries 1*10+2 = 12.
    const int next = number * 10 + (c - '0');
    if (next > request_parser::max_version) return false;
    number = next;
    return true;
}

// Out of line: building a header record is rare next to appending a byte, and keeping it apart
// keeps the per-byte path free of its stack frame.
[[gnu::noinline]] void start_header(request & req, unsigned char c)
{
    // The name starts with the byte that opened the line, and the value starts empty.
    req.headers.push_back(header{std::string(1, static_cast<char>(c)), std::string()});
}

} // namespace

// Inlined into consume: one call per byte instead of two.
[[gnu::always_inline]] inline request_parser::result_type request_parser::transition(request & req, unsigned char c)
{
    constexpr auto bad = result_type::bad;
    constexpr auto incomplete = result_type::incomplete;

    // Each state is one position in the grammar: "METHOD SP URI SP HTTP/major.minor CRLF", then
    // header lines "name: value CRLF", then a bare CRLF. Every case returns bad before touching
    // req or _state.
    switch (_state)
    {
    case state::method_first:
        // The method must start with a token byte, so a leading space or an empty method is bad.
        if (!is_token(c)) return bad;
        req.method.push_back(static_cast<char>(c));
        _state = state::method_rest;
        return incomplete;

    case state::method_rest:
        if (c == ' ')
        {
            _state = state::uri_chars;
            return incomplete;
        }
        if (!is_token(c)) return bad;
        req.method.push_back(static_cast<char>(c));
        return incomplete;

    case state::uri_chars:
        // The URI takes any non-control byte, and the next space ends it. A URI therefore never
        // holds a space, and two spaces in a row give an empty URI.
        if (c == ' ')
        {
            _state = state::version_h;
            return incomplete;
        }
        if (is_control(c)) return bad;
        req.uri.push_back(static_cast<char>(c));
        return incomplete;

    case state::version_h:
        if (c != 'H') return bad;
        _state = state::version_t1;
        return incomplete;

    case state::version_t1:
        if (c != 'T') return bad;
        _state = state::version_t2;
        return incomplete;

    case state::version_t2:
        if (c != 'T') return bad;
        _state = state::version_p;
        return incomplete;

    case state::version_p:
        if (c != 'P') return bad;
        _state = state::version_slash;
        return incomplete;

    case state::version_slash:
        if (c != '/') return bad;
        // add_digit builds on the current value, so both numbers restart from zero.
        req.http_version_major = 0;
        req.http_version_minor = 0;
        _state = state::major_first;
        return incomplete;

    case state::major_first:
        // At least one digit is required. "HTTP/1.1" gives major 1, minor 1, and "HTTP/10.0" gives
        // major 10.
        if (!is_digit(c) || !add_digit(req.http_version_major, c)) return bad;
        _state = state::major_rest;
        return incomplete;

    case state::major_rest:
        if (c == '.')
        {
            _state = state::minor_first;
            return incomplete;
        }
        if (!is_digit(c) || !add_digit(req.http_version_major, c)) return bad;
        return incomplete;

    case state::minor_first:
        if (!is_digit(c) || !add_digit(req.http_version_minor, c)) return bad;
        _state = state::minor_rest;
        return incomplete;

    case state::minor_rest:
        // Only CR ends the minor number; any other non-digit is bad.
        if (c == '\r')
        {
            _state = state::request_line_lf;
            return incomplete;
        }
        if (!is_digit(c) || !add_digit(req.http_version_minor, c)) return bad;
        return incomplete;

    case state::request_line_lf:
        if (c != '\n') return bad;
        _state = state::header_line_start;
        return incomplete;

    case state::header_line_start:
        if (c == '\r')
        {
            _state = state::final_lf;
            return incomplete;
        }
        // A line that opens with a space or tab after at least one header is a folded continuation
        // of the previous value. Before any header it is bad, because is_token refuses both bytes.
        if (!req.headers.empty() && (c == ' ' || c == '\t'))
        {
            _state = state::header_continuation;
            return incomplete;
        }
        // The header-count cap is checked only where a new header begins, so continuation lines
        // never count against it.
        if (!is_token(c) || req.headers.size() >= max_headers) return bad;
        start_header(req, c);
        _state = state::header_name;
        return incomplete;

    case state::header_continuation:
        if (c == '\r')
        {
            _state = state::header_line_lf;
            return incomplete;
        }
        // Leading blanks of a folded line are skipped, and the rest joins the value with no
        // separator: "X: a\r\n b" gives value "ab".
        if (c == ' ' || c == '\t') return incomplete;
        if (is_control(c)) return bad;
        req.headers.back().value.push_back(static_cast<char>(c));
        _state = state::header_value;
        return incomplete;

    case state::header_name:
        if (c == ':')
        {
            _state = state::header_space;
            return incomplete;
        }
        if (!is_token(c)) return bad;
        req.headers.back().name.push_back(static_cast<char>(c));
        return incomplete;

    case state::header_space:
        // Exactly one space must follow the colon, so "Name:value" is bad. Any further spaces
        // become part of the value.
        if (c != ' ') return bad;
        _state = state::header_value;
        return incomplete;

    case state::header_value:
        if (c == '\r')
        {
            _state = state::header_line_lf;
            return incomplete;
        }
        // A tab is a control byte, so a tab inside a value is bad.
        if (is_control(c)) return bad;
        req.headers.back().value.push_back(static_cast<char>(c));
        return incomplete;

    case state::header_line_lf:
        if (c != '\n') return bad;
        _state = state::header_line_start;
        return incomplete;

    case state::final_lf:
        if (c != '\n') return bad;
        // The state stays at final_lf, so no later byte starts a new request in this parser.
        return result_type::complete;
    }
    // Reached only for a _state outside the cases above.
    return bad;
}

request_parser::result_type request_parser::consume(request & req, char input)
{
    // The caps are checked before the byte is taken, so a refused byte changes nothing.
    if (_head_bytes >= max_head) return result_type::bad;
    // This relies on every request-line state being declared at or before request_line_lf. The
    // request line's own LF is therefore measured against the request-line cap.
    const bool in_request_line = _state <= state::request_line_lf;
    // The line counter sees each line's bytes through its CR, and the LF is checked last. A line,
    // CRLF included, may therefore be at most the cap in bytes: "GET / HTTP/1.0\r\n" is 16 bytes
    // and passes any cap of 16 or more.
    if (_line_bytes >= (in_request_line ? max_request_line : max_header_line)) return result_type::bad;

    const result_type r = transition(req, static_cast<unsigned char>(input));
    // A bad byte is not counted.
    if (r == result_type::bad) return r;
    ++_head_bytes;
    // Only a line's LF leads to header_line_start: the next byte starts a new line.
    if (_state == state::header_line_start)
        _line_bytes = 0;
    else
        ++_line_bytes;
    return r;
}

} // namespace http::server3
