/*
 * Checks that a path can be used in a given mode from 0 to 3. For an existing file, 0 asks only
 * that it exist, 1 that it open for reading, and higher modes that it open for appending. A
 * directory in any mode is probed by a test file made in it, and mode 3 makes a missing one
 * instead. Writing is probed by opening for append and removing the file again if it is empty.
 */
#include "kvn/sys/probe.hpp"

#include "kvn/util/file.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <random>

namespace kvn::sys {

namespace {

namespace fs = boost::filesystem;
using boost::system::errc::make_error_code;

constexpr int probe_exists = 0;
constexpr int probe_create_missing = 3;

bool valid_mode(int mode) noexcept
{
    return mode >= probe_exists && mode <= probe_create_missing;
}

fs::path test_file_name()
{
    // Should unique_path fail, a name with a random number, from a generator seeded once, is used
    // instead.
    error_code ec;
    // Only the name is made unique: the directory's own text may hold '%' signs.
    fs::path name = fs::unique_path("%%%%%%%%.%%%", ec);
    if (!ec) return name;

    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::uint32_t> draw{0, UINT32_MAX};
    return fs::path(fmt::format("kvn_test_file_{}.txt", draw(generator)));
}

} // namespace

error_code probe_writable_file(const boost::filesystem::path & file)
{
    util::file f;
    if (const error_code ec = f.open(file, util::mode_append)) return ec;
    error_code ec;
    const std::uint64_t size = f.size(ec);
    f.close();
    if (ec) return ec;
    // An empty file is taken as one this probe made, so it is removed; a file with content stays.
    if (size == 0) fs::remove(file, ec);
    return ec;
}

error_code probe_directory(const boost::filesystem::path & directory, int mode)
{
    if (!valid_mode(mode)) return make_error_code(boost::system::errc::invalid_argument);

    error_code ec;
    const fs::file_status status = fs::status(directory, ec);
    if (ec || !fs::exists(status))
    {
        if (mode != probe_create_missing) return make_error_code(boost::system::errc::no_such_file_or_directory);
        ec.clear();
        fs::create_directories(directory, ec);
        // A directory just made is not probed further: the result of its creation is the answer.
        return ec;
    }
    if (!fs::is_directory(status)) return make_error_code(boost::system::errc::invalid_argument);

    return probe_writable_file(directory / test_file_name());
}

error_code probe_file(const boost::filesystem::path & file, int mode)
{
    if (!valid_mode(mode)) return make_error_code(boost::system::errc::invalid_argument);

    error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (status.type() == fs::file_not_found)
    {
        // A missing file is judged first by its parent directory, in the same mode, then by
        // writing it there.
        const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
        if (const error_code dir_ec = probe_directory(parent, mode)) return dir_ec;
        return probe_writable_file(file);
    }
    if (fs::is_regular_file(status))
    {
        switch (mode)
        {
        case 0: return {};
        case 1:
        {
            util::file f;
            if (const error_code open_ec = f.open(file, util::mode_read)) return open_ec;
            f.size(ec);
            return ec;
        }
        default: return probe_writable_file(file);
        }
    }
    // Any other type, such as a directory, is refused, unless status reported its own error.
    if (ec) return ec;
    return make_error_code(boost::system::errc::invalid_argument);
}

error_code daemonize() noexcept
{
    return make_error_code(boost::system::errc::function_not_supported);
}

} // namespace kvn::sys
