/*
 * Checks key_pair parsing of key texts: a letter, P for public or S for secret, followed by padded
 * standard Base64 of 32 bytes. It also checks generation of X25519 session keys and the
 * guarded_buffer that holds each key. Parsed and generated keys are expected to end up protected,
 * and a refused text must leave the previous key in place. The last test shows that writing to a
 * protected key buffer ends the process.
 */
#include "kvn/crypto/key_pair.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kvn::crypto::guarded_buffer;
using kvn::crypto::key_pair;

// Copies the buffer into a vector so gtest can compare and print it.
std::vector<std::uint8_t> bytes_of(const guarded_buffer & b) { return {b.data(), b.data() + b.size()}; }

// Gives the bytes 0, 1, 2 up to n - 1, the content the Base64 constants below encode.
std::vector<std::uint8_t> counting_bytes(std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
    return v;
}

// Reads two hex digits per byte; the halved length ignores any odd trailing digit.
std::vector<std::uint8_t> from_hex(const char * hex)
{
    std::vector<std::uint8_t> v(std::strlen(hex) / 2);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return v;
}

// The bytes 00 01 .. 1F in standard padded Base64, and the same with 31 and 33 bytes.
const std::string b64_32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string b64_31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
const std::string b64_33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

// Refusals must be exactly code 1 in crypto_category(), matching both value and category.
bool is_invalid_key(const kvn::error_code & ec) { return ec == kvn::error_code(1, crypto_category()); }

TEST(public_key_text, accepts_the_key_with_skipped_whitespace_anywhere_in_the_base64_part)
{
    // Whitespace is skipped between the letter and the Base64, inside it and after it, including
    // CR LF line ends.
    const std::vector<std::string> texts = {
        "P" + b64_32,
        "P" + b64_32 + "\r\n",
        "P" + b64_32 + "\n",
        "P" + b64_32.substr(0, 10) + " " + b64_32.substr(10),
        "P" + b64_32.substr(0, 22) + "\r\n" + b64_32.substr(22),
        "P\t" + b64_32,
    };
    for (const auto & text : texts)
    {
        key_pair keys;
        ASSERT_FALSE(keys.from_public_key_text(text)) << text;
        EXPECT_EQ(bytes_of(keys.public_key), counting_bytes(32)) << text;
        EXPECT_TRUE(keys.public_key.is_protected());
        EXPECT_TRUE(keys.secret_key.empty()) << "a public key text sets no secret key";
    }
}

TEST(public_key_text, refuses_anything_but_a_32_byte_public_key_text)
{
    // The refused texts have a wrong or lower-case letter, whitespace before the letter, 31 or 33
    // bytes, missing padding, an extra character, the URL-safe alphabet, or a doubled key.
    const std::vector<std::string> texts = {
        "",
        "P",
        "p" + b64_32,                     // lower-case letter
        "S" + b64_32,                     // a secret key text
        " P" + b64_32,                    // whitespace before the letter
        "P" + b64_31,                     // 31 bytes
        "P" + b64_33,                     // 33 bytes
        "P" + b64_32.substr(0, 43),       // padding missing
        "P" + b64_32 + "A",               // trailing character
        "P" + b64_32.substr(0, 10) + "-_" + b64_32.substr(12), // URL-safe alphabet
        "P" + b64_32 + b64_32,            // a long text
    };
    for (const auto & text : texts)
    {
        key_pair keys;
        EXPECT_TRUE(is_invalid_key(keys.from_public_key_text(text))) << '"' << text << '"';
        // A refused first parse leaves the public key unset.
        EXPECT_TRUE(keys.public_key.empty()) << text;
    }
}

TEST(public_key_text, refusal_keeps_the_previous_key)
{
    key_pair keys;
    ASSERT_FALSE(keys.from_public_key_text("P" + b64_32));
    // A 31-byte text is refused after a good parse; the earlier 32-byte key and its protection
    // must survive it.
    EXPECT_TRUE(is_invalid_key(keys.from_public_key_text("P" + b64_31)));
    EXPECT_EQ(bytes_of(keys.public_key), counting_bytes(32));
    EXPECT_TRUE(keys.public_key.is_protected());
}

TEST(secret_key_text, derives_the_public_key_of_a_known_x25519_pair)
{
    // The first key pair of the X25519 test vectors (RFC 7748, section 6.1).
    key_pair keys;
    // The trailing CR LF is skipped as whitespace. Only the secret key is given, so a matching
    // public key shows it was derived from the secret.
    ASSERT_FALSE(keys.from_secret_key_text("SddvzPgJIjM46SbFiEvBtNt5TG4bfxVmlvQx6cU19FDy=\r\n"));
    EXPECT_EQ(bytes_of(keys.secret_key), from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    EXPECT_EQ(bytes_of(keys.public_key), from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_TRUE(keys.secret_key.is_protected());
    EXPECT_TRUE(keys.public_key.is_protected());
}

TEST(secret_key_text, refuses_public_texts_and_wrong_lengths_and_keeps_the_previous_pair)
{
    key_pair keys;
    ASSERT_FALSE(keys.from_secret_key_text("S" + b64_32));
    const auto secret = bytes_of(keys.secret_key);
    const auto pub = bytes_of(keys.public_key);
    // Each text has no Base64, the wrong letter or case, or the wrong length.
    for (const std::string & text : std::vector<std::string>{std::string(), std::string("S"), "P" + b64_32, "s" + b64_32, "S" + b64_31, "S" + b64_33})
    {
        EXPECT_TRUE(is_invalid_key(keys.from_secret_key_text(text))) << text;
        EXPECT_EQ(bytes_of(keys.secret_key), secret);
        EXPECT_EQ(bytes_of(keys.public_key), pub);
    }
}

TEST(session_keys, generated_pair_is_a_matching_x25519_pair)
{
    key_pair keys;
    ASSERT_FALSE(keys.generate_session_keys());
    ASSERT_EQ(keys.public_key.size(), 32u);
    ASSERT_EQ(keys.secret_key.size(), 32u);
    std::array<std::uint8_t, 32> derived{};
    // crypto_scalarmult_base computes the public key for a secret scalar, so equality proves the
    // two halves belong together.
    ASSERT_EQ(crypto_scalarmult_base(derived.data(), keys.secret_key.data()), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(derived.begin(), derived.end()), bytes_of(keys.public_key));
    // An all-zero secret would mean the generator wrote nothing.
    EXPECT_NE(bytes_of(keys.secret_key), std::vector<std::uint8_t>(32, 0));
    EXPECT_TRUE(keys.secret_key.is_protected());
}

// assign takes size, content and protection from the source, replacing whatever the target held,
// and an empty source releases the target's block.
TEST(guarded_buffer, assign_copies_bytes_and_protection_and_empty_assign_releases)
{
    guarded_buffer source;
    ASSERT_FALSE(source.allocate(32));
    for (std::size_t i = 0; i < 32; ++i) source.data()[i] = static_cast<std::uint8_t>(i);

    guarded_buffer writable_copy;
    ASSERT_FALSE(writable_copy.assign(source));
    EXPECT_EQ(bytes_of(writable_copy), counting_bytes(32));
    EXPECT_FALSE(writable_copy.is_protected());

    source.protect();
    guarded_buffer protected_copy;
    // The target first holds an 8-byte block to show that assign resizes it to the source's 32.
    ASSERT_FALSE(protected_copy.allocate(8));
    ASSERT_FALSE(protected_copy.assign(source));
    EXPECT_EQ(protected_copy.size(), 32u);
    EXPECT_EQ(bytes_of(protected_copy), counting_bytes(32));
    EXPECT_TRUE(protected_copy.is_protected());

    // Assigning an empty buffer frees the block, leaving a null data pointer.
    ASSERT_FALSE(protected_copy.assign(guarded_buffer{}));
    EXPECT_TRUE(protected_copy.empty());
    EXPECT_EQ(protected_copy.data(), nullptr);

    // Moving hands over the block and its protection and leaves the source empty.
    guarded_buffer moved(std::move(source));
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(moved.is_protected());
    EXPECT_EQ(bytes_of(moved), counting_bytes(32));
}

TEST(guarded_buffer, a_fresh_block_is_zero_and_unprotect_lets_it_be_written_again)
{
    guarded_buffer buffer;
    ASSERT_FALSE(buffer.allocate(32));
    EXPECT_EQ(bytes_of(buffer), std::vector<std::uint8_t>(32, 0));
    // unprotect undoes protect, so the block can be written again.
    buffer.protect();
    buffer.unprotect();
    EXPECT_FALSE(buffer.is_protected());
    buffer.data()[0] = 0x5A;
    EXPECT_EQ(buffer.data()[0], 0x5A);
}

TEST(guarded_buffer_death, a_protected_key_cannot_be_written)
{
    // The threadsafe style runs the death check in a freshly started copy of the test binary,
    // which suits processes with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    key_pair keys;
    ASSERT_FALSE(keys.from_public_key_text("P" + b64_32));
    // Any output is accepted; only the death of the child matters. The volatile pointer keeps the
    // write from being optimized away.
    EXPECT_DEATH(
        {
            volatile std::uint8_t * p = keys.public_key.data();
            p[0] = 1;
        },
        "");
}

} // namespace
