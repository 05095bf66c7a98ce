/*
 * Turns "host:port" text into a TCP endpoint and back, and scores how closely two IPv4 addresses
 * match. parse_endpoint first checks and splits the text with split_endpoint_text, which requires
 * an ASCII host and a port that fits 16 bits. It then hands the host to resolve_endpoint, which
 * tries an IPv6 literal, then an IPv4 literal, then a blocking resolver lookup on its own
 * io_context. endpoint_to_string writes the bracketed form that the splitter reads back.
 * address_affinity compares addresses octet by octet, using ipv4_value_of to get their values.
 */
#include "kvn/network/endpoint.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <fmt/format.h>

namespace kvn::network {

namespace {

bool is_ascii(char c) noexcept
{
    // True only when the high bit is clear, so every byte of a multi-byte UTF-8 character is
    // rejected.
    return static_cast<unsigned char>(c) < 0x80;
}

// Decimal digits that fit in 16 bits; what follows them is not looked at.
bool parse_port(std::string_view text, std::uint16_t & port) noexcept
{
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the 32-bit value can never overflow: "65536" fails on its
        // last digit, while "00080" gives 80.
        if (value > 0xFFFF) return false;
        ++digits;
    }
    // Empty text or text that starts with a non-digit fails, and port is written only on success.
    if (digits == 0) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool split_endpoint_text(std::string_view text, std::string_view & host, std::uint16_t & port) noexcept
{
    std::size_t host_begin = 0;
    std::size_t host_end = 0;
    std::size_t rest = 0;
    // The bracketed form is the only way to give an IPv6 host, because the unbracketed scan below
    // stops at the first ':'.
    if (!text.empty() && text.front() == '[')
    {
        host_begin = 1;
        host_end = host_begin;
        while (host_end < text.size() && text[host_end] != ']')
        {
            if (!is_ascii(text[host_end])) return false;
            ++host_end;
        }
        // Fails on "[]:80" (empty host) and on text with no closing ']'.
        if (host_end == host_begin || host_end == text.size()) return false;
        rest = host_end + 1; // past ']'
    }
    else
    {
        // For "::1:80" the scan stops at once, so the host is empty and the check below rejects
        // it.
        while (host_end < text.size() && text[host_end] != ':' && text[host_end] != '[' && text[host_end] != ']')
        {
            if (!is_ascii(text[host_end])) return false;
            ++host_end;
        }
        if (host_end == host_begin) return false;
        rest = host_end;
    }
    // The ':' must come directly after the host, so "[::1]80" and "host" with no port both fail.
    if (rest >= text.size() || text[rest] != ':') return false;
    if (!parse_port(text.substr(rest + 1), port)) return false;
    // host is assigned only on success; port is written by parse_port only when the port parsed.
    host = text.substr(host_begin, host_end - host_begin);
    return true;
}

} // namespace

error_code parse_endpoint(std::string_view text, endpoint & out)
{
    std::string_view host;
    std::uint16_t port = 0;
    if (!split_endpoint_text(text, host, port))
    {
        // When the text does not split, out is left unchanged.
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    }
    resolved_endpoint resolved = resolve_endpoint(host, port);
    // out is assigned even when resolving failed, and then holds a default endpoint.
    out = resolved.address;
    return resolved.error;
}

resolved_endpoint resolve_endpoint(std::string_view host, std::uint16_t port)
{
    resolved_endpoint result;
    if (host.empty())
    {
        result.error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return result;
    }

    const std::string host_text(host);
    error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(host_text, ec);
    if (!ec)
    {
        result.address = endpoint(v6, port);
        return result;
    }
    const auto v4 = boost::asio::ip::make_address_v4(host_text, ec);
    if (!ec)
    {
        result.address = endpoint(v4, port);
        return result;
    }

    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver{context};
    const auto entries = resolver.resolve(host_text, std::string(), boost::asio::ip::resolver_base::address_configured, ec);
    if (!ec && !entries.empty())
    {
        // Only the first resolver entry is used; its own port is replaced by the requested one.
        result.address = endpoint(entries.begin()->endpoint().address(), port);
    }
    // Failure is detected by comparing with a default endpoint instead of checking ec, so a
    // resolver error and an empty result both give host_not_found, and the resolver's own code is
    // dropped.
    if (result.address == endpoint())
    {
        result.error = boost::asio::error::host_not_found;
    }
    return result;
}

std::string endpoint_to_string(const endpoint & ep)
{
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::optional<std::uint32_t> ipv4_value_of(const boost::asio::ip::address & address)
{
    if (!address.is_v4()) return std::nullopt;
    return address.to_v4().to_uint();
}

int address_affinity(const std::optional<std::uint32_t> & reference, const boost::asio::ip::address & address)
{
    const auto value = ipv4_value_of(address);
    if (!reference || !value) return 0;
    int equal = 0;
    // Counts equal leading octets, starting with the most significant, and stops at the first
    // difference.
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        if (((*reference >> shift) & 0xFF) != ((*value >> shift) & 0xFF)) break;
        ++equal;
    }
    if (equal == 4) return 625;
    const int base = equal + 1;
    return base * base * base;
}

} // namespace kvn::network
