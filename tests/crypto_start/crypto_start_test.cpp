// A program that never starts the cryptography library itself: the client library must do it
// before its first use. This test program, unlike the others, starts nothing at all; each case runs
// in a child process of its own, so each one is the first user of the library in its process.

#include "kvn/client/core/handle.hpp"
#include "kvn/crypto/key_pair.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

namespace {

// sodium_init() answers 1 when the library had already been started.
bool started_before() { return sodium_init() == 1; }

TEST(crypto_start, making_a_handle_starts_the_library_first)
{
    EXPECT_EXIT(
        {
            const kvn::client::handle h(5);
            const bool keys = h.credentials().session_keys.public_key.size() == kvn::crypto::key_size
                && h.credentials().user_keys.secret_key.size() == kvn::crypto::key_size;
            std::_Exit(keys && started_before() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(crypto_start, decoding_a_key_text_starts_the_library_first)
{
    EXPECT_EXIT(
        {
            // 32 bytes of 0x01 in Base64.
            const std::string text = "PAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
            kvn::crypto::key_pair keys;
            const bool decoded = !keys.from_public_key_text(text) && keys.public_key.data()[31] == 0x01;
            std::_Exit(decoded && started_before() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(crypto_start, drawing_session_keys_starts_the_library_first)
{
    EXPECT_EXIT(
        {
            kvn::crypto::key_pair keys;
            const bool drawn = !keys.generate_session_keys();
            std::_Exit(drawn && started_before() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
