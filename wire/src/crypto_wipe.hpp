#pragma once

#include <sodium.h>

namespace kvn::crypto::detail {

// Wipes a temporary that held secret bytes when the scope ends, whichever way it ends.
template <class Bytes>
class wipe_on_exit
{
public:
    explicit wipe_on_exit(Bytes & bytes) noexcept : _bytes(bytes) {}
    ~wipe_on_exit() { sodium_memzero(_bytes.data(), _bytes.size()); }
    wipe_on_exit(const wipe_on_exit &) = delete;
    wipe_on_exit & operator=(const wipe_on_exit &) = delete;

private:
    Bytes & _bytes;
};

} // namespace kvn::crypto::detail
