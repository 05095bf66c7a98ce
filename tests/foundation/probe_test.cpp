/*
 * Tests probe_directory and probe_file against a fresh temporary directory for each test. The
 * fixture makes that directory in SetUp and removes it with all its contents in TearDown. As the
 * checks show, modes 0 to 2 report a missing directory as no_such_file_or_directory, mode 3
 * creates it, and out-of-range modes give invalid_argument. No probe leaves a test file behind.
 * The last test expects daemonize to report function_not_supported.
 */
#include "kvn/sys/probe.hpp"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = boost::filesystem;

class Probe : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each '%' in the model becomes a random hex digit, so runs at the same time get different
        // directories.
        _dir = fs::temp_directory_path() / fs::unique_path("kvn-probe-test-%%%%-%%%%-%%%%");
        fs::create_directories(_dir);
    }
    void TearDown() override
    {
        boost::system::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(_dir, ec);
    }

    const fs::path & dir() const { return _dir; }

    static std::size_t entries(const fs::path & p)
    {
        // Counting entries is how the tests show that a probe left nothing behind.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(p), fs::directory_iterator()));
    }

    static void put(const fs::path & p, const std::string & content)
    {
        std::ofstream out(p.string(), std::ios::binary);
        out << content;
    }

private:
    fs::path _dir;
};

TEST_F(Probe, MissingDirectory)
{
    const fs::path nested = dir() / "a" / "b" / "c";
    // Modes 0 to 2 create no part of the missing chain, not even its first level "a".
    for (int mode : {0, 1, 2})
    {
        const kvn::error_code ec = kvn::sys::probe_directory(nested, mode);
        EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory) << mode;
        EXPECT_EQ(ec.category(), boost::system::generic_category());
        EXPECT_FALSE(fs::exists(dir() / "a"));
    }

    // Mode 3 creates all three levels and leaves the last one empty.
    EXPECT_FALSE(kvn::sys::probe_directory(nested, 3));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(entries(nested), 0u);
}

TEST_F(Probe, ExistingDirectoryKeepsNoTestFile)
{
    // A '%' in the directory's own name must not be taken for part of the unique-name model.
    const fs::path odd = dir() / "logs%%";
    fs::create_directory(odd);
    for (const fs::path & d : {dir(), odd})
    {
        for (int mode : {0, 1, 2, 3}) EXPECT_FALSE(kvn::sys::probe_directory(d, mode)) << d << " " << mode;
    }
    EXPECT_EQ(entries(odd), 0u);
    // The one entry is "logs%%" itself.
    EXPECT_EQ(entries(dir()), 1u);
}

TEST_F(Probe, DirectoryThatIsAFile)
{
    const fs::path f = dir() / "plain";
    put(f, "x");
    // A regular file where a directory is expected gives invalid_argument, as does mode 4, one
    // past the highest mode that works.
    EXPECT_EQ(kvn::sys::probe_directory(f, 3), boost::system::errc::invalid_argument);
    EXPECT_EQ(kvn::sys::probe_directory(dir(), 4), boost::system::errc::invalid_argument);
}

TEST_F(Probe, Files)
{
    const fs::path data = dir() / "data.log";
    put(data, "content");
    // Every mode leaves an existing file's content as it was.
    for (int mode : {0, 1, 2, 3}) EXPECT_FALSE(kvn::sys::probe_file(data, mode)) << mode;
    {
        std::ifstream in(data.string());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
    }

    // A missing file in an existing directory is created and removed again.
    const fs::path fresh = dir() / "fresh.log";
    EXPECT_FALSE(kvn::sys::probe_file(fresh, 2));
    EXPECT_FALSE(fs::exists(fresh));

    // A missing directory is made only in mode 3.
    const fs::path deep = dir() / "x" / "y" / "crash.log";
    EXPECT_EQ(kvn::sys::probe_file(deep, 2), boost::system::errc::no_such_file_or_directory);
    EXPECT_FALSE(kvn::sys::probe_file(deep, 3));
    EXPECT_TRUE(fs::is_directory(deep.parent_path()));
    EXPECT_FALSE(fs::exists(deep));

    // Something that is not a regular file.
    EXPECT_EQ(kvn::sys::probe_file(dir(), 2), boost::system::errc::invalid_argument);
    // Mode 7 is out of range even for a file that exists.
    EXPECT_EQ(kvn::sys::probe_file(data, 7), boost::system::errc::invalid_argument);
}

TEST_F(Probe, RelativeFileNameUsesTheCurrentDirectory)
{
    const fs::path previous = fs::current_path();
    // The working directory is restored before any check, so it is back to normal before TearDown
    // removes the directory.
    fs::current_path(dir());
    const kvn::error_code ec = kvn::sys::probe_file("relative.log", 2);
    fs::current_path(previous);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(entries(dir()), 0u);
}

TEST(Daemonize, NotSupported)
{
    const kvn::error_code ec = kvn::sys::daemonize();
    EXPECT_EQ(ec, boost::system::errc::function_not_supported);
    EXPECT_EQ(ec.category(), boost::system::generic_category());
}

} // namespace
