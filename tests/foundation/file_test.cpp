/*
 * Exercises kvn::util::file, a descriptor wrapper opened in one of a fixed set of modes, inside a
 * fresh temporary directory per test. The tests cover which modes create, keep, truncate or
 * append, and the errors for bad modes, missing files and denied permission. They also check that
 * size leaves the read position alone and that moving hands over the descriptor.
 */
#include "kvn/util/file.hpp"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = boost::filesystem;

class FileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each % becomes a random hex digit, so separate runs do not share a directory.
        _dir = fs::temp_directory_path() / fs::unique_path("kvn-file-test-%%%%-%%%%-%%%%");
        fs::create_directories(_dir);
    }
    void TearDown() override
    {
        boost::system::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(_dir, ec);
    }

    fs::path path(const char * name) const { return _dir / name; }

    static void put(const fs::path & p, const std::string & content)
    {
        std::ofstream out(p.string(), std::ios::binary);
        out << content;
    }

    static std::string get(const fs::path & p)
    {
        std::ifstream in(p.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static mode_t permissions(const fs::path & p)
    {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
        return st.st_mode & 07777;
    }

private:
    fs::path _dir;
};

TEST_F(FileTest, ModesCreateTruncateAndAppend)
{
    const fs::path p = path("data.bin");

    kvn::util::file f;
    // Read mode never creates.
    const kvn::error_code missing = f.open(p, kvn::util::mode_read);
    EXPECT_EQ(missing.category(), boost::system::system_category());
    EXPECT_EQ(missing, boost::system::errc::no_such_file_or_directory);
    EXPECT_FALSE(f.is_open());
    // A failed open leaves the object closed, with mode 0.
    EXPECT_EQ(f.mode(), 0);

    ASSERT_FALSE(f.open(p, kvn::util::mode_read_write));
    EXPECT_EQ(f.mode(), kvn::util::mode_read_write);
    // Created for its owner only.
    EXPECT_EQ(permissions(p) & ~static_cast<mode_t>(0600), 0u);
    ASSERT_FALSE(f.write("hello world", 11));
    f.close();

    // Read-write without truncation keeps the content and starts at the beginning.
    ASSERT_FALSE(f.open(p, kvn::util::mode_read_write));
    // Replaces only the first byte, so "hello world" becomes "Jello world". That shows the open
    // neither truncated nor moved to the end.
    ASSERT_FALSE(f.write("J", 1));
    f.close();
    EXPECT_EQ(get(p), "Jello world");

    ASSERT_FALSE(f.open(p, kvn::util::mode_append));
    ASSERT_FALSE(f.write("!", 1));
    f.close();
    EXPECT_EQ(get(p), "Jello world!");

    ASSERT_FALSE(f.open(p, kvn::util::mode_read_write_trunc));
    kvn::error_code ec;
    EXPECT_EQ(f.size(ec), 0u);
    EXPECT_FALSE(ec);
    f.close();
    EXPECT_EQ(get(p), "");
}

TEST_F(FileTest, UnknownModeOpensNothing)
{
    const fs::path p = path("x");
    put(p, "abc");
    kvn::util::file f;
    ASSERT_FALSE(f.open(p, kvn::util::mode_read));
    // 0, 5 and -1 are not modes. Each is opened twice, and both calls must give generic
    // invalid_argument.
    for (const std::int32_t mode : {0, 5, -1})
    {
        EXPECT_EQ(f.open(p, mode), boost::system::errc::invalid_argument) << mode;
        EXPECT_EQ(f.open(p, mode).category(), boost::system::generic_category());
        // The previous descriptor was closed first.
        EXPECT_FALSE(f.is_open());
        EXPECT_EQ(f.mode(), 0);
    }
    EXPECT_FALSE(fs::exists(path("5")));
}

TEST_F(FileTest, ReadOnlyFileKeepsItsProtection)
{
    const fs::path p = path("readonly.txt");
    put(p, "keep me");
    ASSERT_EQ(::chmod(p.c_str(), 0444), 0);

    for (const std::int32_t mode : {kvn::util::mode_read_write, kvn::util::mode_append, kvn::util::mode_read_write_trunc})
    {
        kvn::util::file f;
        const kvn::error_code ec = f.open(p, mode);
        // Root passes the permission check; anyone else is refused. Either way the mode bits stay.
        if (::geteuid() != 0)
        {
            EXPECT_EQ(ec, boost::system::errc::permission_denied) << mode;
            EXPECT_EQ(ec.category(), boost::system::system_category());
            EXPECT_FALSE(f.is_open());
        }
        // Checked for root too, where the open may succeed: opening must never change the mode
        // bits.
        EXPECT_EQ(permissions(p), 0444u) << mode;
    }
    if (::geteuid() != 0)
    {
        EXPECT_EQ(get(p), "keep me");
    }
}

TEST_F(FileTest, SizeKeepsThePosition)
{
    const fs::path p = path("sized");
    put(p, "0123456789");
    kvn::util::file f;
    kvn::error_code ec;

    // On a file never opened, size returns 0 and reports a generic bad_file_descriptor.
    EXPECT_EQ(f.size(ec), 0u);
    EXPECT_EQ(ec, boost::system::errc::bad_file_descriptor);
    EXPECT_EQ(ec.category(), boost::system::generic_category());

    ASSERT_FALSE(f.open(p, kvn::util::mode_read));
    char head[3];
    ASSERT_EQ(f.read(head, sizeof head, ec), 3);
    // Taken after three bytes were read. The next read still gets '3', the fourth byte, so size
    // did not move the position.
    EXPECT_EQ(f.size(ec), 10u);
    EXPECT_FALSE(ec);
    char next = 0;
    ASSERT_EQ(f.read(&next, 1, ec), 1);
    EXPECT_EQ(next, '3');

    // A read past the end returns what is there.
    char rest[32];
    EXPECT_EQ(f.read(rest, sizeof rest, ec), 6);
    EXPECT_EQ(f.read(rest, sizeof rest, ec), 0);
}

TEST_F(FileTest, MoveTransfersTheDescriptor)
{
    const fs::path p = path("moved");
    kvn::util::file a;
    ASSERT_FALSE(a.open(p, kvn::util::mode_append));
    const int fd = a.descriptor();

    kvn::util::file b{std::move(a)};
    // The source ends closed, and the target holds both its descriptor and its mode.
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(b.descriptor(), fd);
    EXPECT_EQ(b.mode(), kvn::util::mode_append);

    kvn::util::file c;
    ASSERT_FALSE(c.open(p, kvn::util::mode_read));
    // c's own read-mode descriptor gives way to b's append one. The append open created the file
    // empty, so the write leaves exactly "x".
    c = std::move(b);
    EXPECT_EQ(c.descriptor(), fd);
    ASSERT_FALSE(c.write("x", 1));
    c.close();
    EXPECT_EQ(get(p), "x");
}

} // namespace
