#include "kvn/crypto/library.hpp"

#include <sodium.h>

#include <cerrno>

namespace kvn::crypto {

error_code start_crypto_library() noexcept
{
    // A function-local static: the one initialisation is serialised by the language, and a
    // program that started the library itself only makes this a no-op.
    static const bool started = sodium_init() >= 0;
    if (!started) return make_generic_error(ENOSYS);
    return {};
}

} // namespace kvn::crypto
