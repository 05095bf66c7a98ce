/*
 * Tests for reading key files and user credentials: read_key_file's size limit and missing-file
 * errors, load_user_credentials over many JSON documents and paths, the member readers' handling
 * of an earlier error, and wipe_string. The fixture gives each test a fresh directory of its own
 * in SetUp and removes it in TearDown. write puts a named file there and returns its path, which
 * the tests pass straight to the readers.
 */
#include "kvn/util/key_files.hpp"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

namespace fs = boost::filesystem;

class KeyFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // unique_path swaps each % for a random hex digit, so tests running at the same time never
        // share a directory.
        _dir = fs::temp_directory_path() / fs::unique_path("kvn-keys-test-%%%%-%%%%-%%%%");
        fs::create_directories(_dir);
    }
    void TearDown() override
    {
        boost::system::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(_dir, ec);
    }

    fs::path write(const char * name, const std::string & content) const
    {
        const fs::path p = _dir / name;
        // Binary mode writes the content byte for byte, embedded NULs included.
        std::ofstream out(p.string(), std::ios::binary);
        out << content;
        return p;
    }

    fs::path path(const char * name) const { return _dir / name; }

    // Both the value and the category are checked, because value 1 in another category means
    // something else; this is the error the credentials and key readers give for content they
    // refuse.
    static bool is_crypto_invalid_key(const kvn::error_code & ec)
    {
        return ec.value() == 1 && ec.category() == crypto_category();
    }

private:
    fs::path _dir;
};

TEST_F(KeyFiles, SizeLimit)
{
    // Exactly 1024 bytes, which is still accepted, while one byte more is refused.
    std::string exact(1024, '\0');
    // Each byte is i*7 truncated to char, so the content holds NULs and every kind of byte and
    // must come back unchanged.
    for (std::size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>(i * 7);

    const auto whole = kvn::read_key_file(write("exact", exact));
    EXPECT_FALSE(whole.error);
    EXPECT_EQ(whole.content, exact);

    const auto empty = kvn::read_key_file(write("empty", ""));
    EXPECT_FALSE(empty.error);
    EXPECT_TRUE(empty.content.empty());

    // One byte over the limit: the error is set and none of the content is kept, not even a
    // truncated part.
    const auto too_big = kvn::read_key_file(write("big", exact + "x"));
    EXPECT_TRUE(is_crypto_invalid_key(too_big.error)) << too_big.error.message();
    EXPECT_EQ(too_big.error.message(), "the provided cryptographic key is invalid");
    EXPECT_TRUE(too_big.content.empty());
}

TEST_F(KeyFiles, MissingKeyFileIsTheSystemError)
{
    // A missing file and an empty path both give ENOENT in the system category.
    for (const fs::path & p : {path("absent"), fs::path()})
    {
        const auto result = kvn::read_key_file(p);
        EXPECT_EQ(result.error.category(), boost::system::system_category()) << p;
        EXPECT_EQ(result.error, boost::system::errc::no_such_file_or_directory) << p;
        EXPECT_TRUE(result.content.empty());
    }
}

TEST_F(KeyFiles, CredentialsDocuments)
{
    struct row
    {
        const char * document;
        bool ok;
        std::string user;
        std::string secret;
    };
    const row rows[] = {
        {R"({"username": "alice", "secret_key": "S3cr3t/Key=="})", true, "alice", "S3cr3t/Key=="},
        {R"({})", true, "", ""},
        {R"({"secret_key": "only"})", true, "", "only"},
        {R"({"username": "bob"})", true, "bob", ""},
        {R"({"username": "a\u0000b", "secret_key": "k", "other": [1, 2]})", true, std::string("a\0b", 3), "k"},
        {R"({"username": 42, "secret_key": "k"})", false, "", ""},
        {R"({"username": "alice", "secret_key": null})", false, "", ""},
        {R"({"username": "alice", "secret_key": "k"} trailing)", false, "", ""},
        {R"(["username", "secret_key"])", false, "", ""},
        {R"("alice")", false, "", ""},
        {"not json at all", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto & r : rows)
    {
        // Each row rewrites the same file; the ofstream truncates it first.
        const auto creds = kvn::load_user_credentials(write("credentials.json", r.document));
        if (r.ok)
        {
            EXPECT_FALSE(creds.error) << r.document << ": " << creds.error.message();
        }
        else
        {
            EXPECT_TRUE(is_crypto_invalid_key(creds.error)) << r.document << ": " << creds.error.message();
        }
        EXPECT_EQ(creds.user_name, r.user) << r.document;
        EXPECT_EQ(creds.secret_key, r.secret) << r.document;
    }
}

TEST_F(KeyFiles, CredentialsPaths)
{
    // An empty path is no error here, just no credentials, unlike read_key_file, which gives
    // ENOENT for it.
    const auto none = kvn::load_user_credentials(fs::path());
    EXPECT_FALSE(none.error);
    EXPECT_TRUE(none.user_name.empty());
    EXPECT_TRUE(none.secret_key.empty());

    // A missing credentials file gives io_error in the generic category, not the system ENOENT
    // that read_key_file passes on.
    const auto missing = kvn::load_user_credentials(path("nope.json"));
    EXPECT_EQ(missing.error, boost::system::errc::io_error);
    EXPECT_EQ(missing.error.category(), boost::system::generic_category());
    EXPECT_TRUE(missing.user_name.empty());
}

TEST_F(KeyFiles, LargeCredentialsSpanSeveralBuffersAndChunks)
{
    // Larger than the read buffer and the pool's chunks, so the wiping allocator reallocates.
    std::string secret(200'000, 'k');
    // Every 97th byte is a letter, so a misplaced or repeated chunk shows up; for example, i=97
    // gives 'a'+19='t'.
    for (std::size_t i = 0; i < secret.size(); i += 97) secret[i] = static_cast<char>('a' + i % 26);
    const auto creds = kvn::load_user_credentials(
        write("big.json", R"({"username": "u", "padding": ")" + std::string(70'000, ' ') + R"(", "secret_key": ")" + secret + "\"}"));
    ASSERT_FALSE(creds.error) << creds.error.message();
    EXPECT_EQ(creds.user_name, "u");
    EXPECT_EQ(creds.secret_key, secret);
}

TEST_F(KeyFiles, MemberReadersKeepAnEarlierFailure)
{
    kvn::util::secret_json_document doc;
    char text[] = R"({"username": "alice", "secret_key": 7})";
    // The in-place parse writes into the buffer, so it must be a writable array rather than a
    // string literal.
    doc.ParseInsitu(text);
    ASSERT_FALSE(doc.HasParseError());

    kvn::user_credentials target;
    const kvn::error_code earlier = boost::system::errc::make_error_code(boost::system::errc::io_error);
    // When an error is already set, the reader returns it unchanged and leaves target alone.
    EXPECT_EQ(kvn::read_username_member(doc, earlier, target), earlier);
    EXPECT_TRUE(target.user_name.empty());

    EXPECT_FALSE(kvn::read_username_member(doc, {}, target));
    EXPECT_EQ(target.user_name, "alice");
    // A number where a string is expected gives invalid_argument from the member reader itself.
    EXPECT_EQ(kvn::read_secret_key_member(doc, {}, target), boost::system::errc::invalid_argument);
}

TEST(WipeString, EmptiesAndKeepsStorage)
{
    // The lengths cover empty, short and long strings.
    for (std::size_t length : {0u, 5u, 15u, 16u, 300u})
    {
        std::string s(length, 'z');
        const std::size_t capacity = s.capacity();
        kvn::util::wipe_string(s);
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(s.capacity(), capacity);
        // The old bytes are gone from the buffer, not only cut off by the new length.
        const char * storage = s.data();
        // All bytes up to the capacity are compared with zeros, so the wipe must clear the old
        // bytes themselves and not only set the length to zero.
        EXPECT_EQ(std::string(storage, capacity), std::string(capacity, '\0'));
    }
}

} // namespace
