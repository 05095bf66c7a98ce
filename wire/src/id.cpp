/*
 * Adds ids as 256-bit unsigned integers held in four 64-bit words, w0 least significant, carrying
 * each word's overflow into the next through a 128-bit sum; a carry out of w3 is dropped, so the
 * sum wraps.
 */
#include "kvn/id.hpp"

namespace kvn {

id & id::operator+=(const id & other) noexcept
{
    unsigned __int128 sum = static_cast<unsigned __int128>(w0) + other.w0;
    w0 = static_cast<std::uint64_t>(sum);
    sum = (sum >> 64) + w1 + other.w1;
    w1 = static_cast<std::uint64_t>(sum);
    sum = (sum >> 64) + w2 + other.w2;
    w2 = static_cast<std::uint64_t>(sum);
    sum = (sum >> 64) + w3 + other.w3;
    w3 = static_cast<std::uint64_t>(sum);
    return *this;
}

} // namespace kvn
