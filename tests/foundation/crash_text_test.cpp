/*
 * Tests the crash-reporting helpers and the guards that install an alternate signal stack. The
 * exception-text tests call seh_exception_text with and without a fault record and buffer: fixed
 * codes map to fixed sentences, access violations are formatted into the caller's buffer, and
 * output is cut to fit. Other tests cover what seh_error, capture_backtrace, symbolize,
 * memory_status, os_version_string and print_version return. The guard tests read the thread's
 * alternate stack with sigaltstack, because that is the visible effect of a guard.
 * init_error_handling must succeed before a guard counts, and each thread keeps its own count.
 */
#include "kvn/sys/crash.hpp"
#include "kvn/version.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace kvn_crash_text_test {

// noinline plus the empty volatile asm keep a real out-of-line body, so its address resolves to
// the demangled name the symbolize test expects.
__attribute__((noinline)) int named_function(int x)
{
    asm volatile("");
    return x + 3;
}

} // namespace kvn_crash_text_test

namespace {

namespace ec = kvn::platform::exception_code;
using kvn::sys::seh_exception_text;

// Codes that each need a distinct fixed sentence; access_violation is left out because its text
// depends on the fault record and is tested on its own.
constexpr std::uint32_t known_codes[] = {
    ec::guard_page,          ec::datatype_misalignment,  ec::breakpoint,          ec::single_step,
    ec::unwind_consolidate,  ec::in_page_error,          ec::invalid_handle,      ec::illegal_instruction,
    ec::noncontinuable_exception, ec::invalid_disposition, ec::array_bounds_exceeded, ec::float_denormal_operand,
    ec::float_divide_by_zero, ec::float_inexact_result,  ec::float_invalid_operation, ec::float_overflow,
    ec::float_stack_check,   ec::float_underflow,        ec::integer_divide_by_zero, ec::integer_overflow,
    ec::privileged_instruction, ec::stack_overflow,
};

TEST(seh_exception_text, gives_each_known_code_its_own_sentence)
{
    std::set<std::string> sentences;
    for (const std::uint32_t code : known_codes)
    {
        SCOPED_TRACE(code);
        // With no record and no buffer the function returns its constant sentence, which the
        // buffered call below must reproduce.
        const std::string constant = seh_exception_text(code, nullptr, nullptr, 0);
        EXPECT_NE(constant, "SEH UNKNOWN EXCEPTION.");
        ASSERT_FALSE(constant.empty());
        EXPECT_EQ(constant.back(), '.');
        sentences.insert(constant);

        // With a buffer the same sentence is written into it.
        char buffer[kvn::sys::description_size];
        // Filling with 'x' makes a missing terminator show up as trailing garbage in the string
        // comparison.
        std::memset(buffer, 'x', sizeof(buffer));
        // A zeroed record of a non-access-violation code must not change the text, and the
        // returned pointer must be the caller's buffer.
        const kvn::platform::fault_record fault{};
        EXPECT_EQ(seh_exception_text(code, &fault, buffer, sizeof(buffer)), buffer);
        EXPECT_EQ(std::string(buffer), constant);
    }
    // The set drops duplicates, so equal sizes prove no two codes share a sentence.
    EXPECT_EQ(sentences.size(), std::size(known_codes));

    EXPECT_STREQ(seh_exception_text(ec::integer_divide_by_zero, nullptr, nullptr, 0),
                 "The thread tried to divide an integer value by an integer divisor of zero.");
    EXPECT_STREQ(seh_exception_text(ec::stack_overflow, nullptr, nullptr, 0), "The thread used up its stack.");
}

TEST(seh_exception_text, unknown_codes_are_unknown)
{
    // Zero, an arbitrary pattern and two codes outside the list all fall back to the unknown
    // sentence.
    for (const std::uint32_t code : {0u, 0xC0000007u, 0xDEADBEEFu, 0x80000005u})
    {
        char buffer[64];
        EXPECT_STREQ(seh_exception_text(code, nullptr, nullptr, 0), "SEH UNKNOWN EXCEPTION.");
        // A buffer alone does not change the text; STREQ compares contents, not the pointer.
        EXPECT_STREQ(seh_exception_text(code, nullptr, buffer, sizeof(buffer)), "SEH UNKNOWN EXCEPTION.");
    }
}

// Builds an access-violation record: parameters[0] is the kind, parameters[1] the faulting
// address. Per the null-read check below, the first register value is rip and the next two are rax
// and rbx; zero, one and all-ones exercise the width of the hex fields.
kvn::platform::fault_record access_violation(std::uint64_t kind, std::uint64_t address)
{
    kvn::platform::fault_record fault{};
    fault.code = ec::access_violation;
    fault.parameters[0] = kind;
    fault.parameters[1] = address;
    fault.has_registers = true;
    fault.registers = {0x00005555deadbeefull, 0, 1, 0x7fffffffe000ull, 0xffffffffffffffffull,
                       0x123456789abcdefull, 0x10, 0x00007ffc12345678ull, 0x00007ffc12345690ull};
    return fault;
}

TEST(seh_exception_text, formats_access_violations_with_kind_address_rip_and_registers)
{
    struct
    {
        std::uint64_t kind;
        const char * text;
    } const kinds[] = {{0, "Read"}, {1, "Write"}, {8, "Dep"}, {2, "Unknown type of"}, {~0ull, "Unknown type of"}};

    for (const auto & k : kinds)
    {
        SCOPED_TRACE(k.text);
        const auto fault = access_violation(k.kind, 0x10);
        const auto & r = fault.registers;
        // The address and rip use 0x{:016x}, which gives 16 digits after "0x". The registers use
        // {:#016x}, whose width of 16 includes the prefix, so zero prints as 0x00000000000000 with
        // 14 digits.
        const std::string expected =
            fmt::format("{} access violation at address 0x{:016x} (rip = 0x{:016x})", k.text, 0x10, r.rip) +
            fmt::format("\nrax = {:#016x} | rbx = {:#016x} | rcx = {:#016x} | rdx = {:#016x} | rsi = {:#016x} | "
                        "rdi = {:#016x} | rsp = {:#016x} | rbp = {:#016x}",
                        r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rsp, r.rbp);
        char buffer[kvn::sys::description_size];
        EXPECT_EQ(std::string(seh_exception_text(ec::access_violation, &fault, buffer, sizeof(buffer))), expected);
    }

    // The null read as the dump shows it.
    char buffer[kvn::sys::description_size];
    const auto null_read = access_violation(0, 0);
    // rfind at position 0 returning 0 is a prefix test, so only the first line and the first two
    // registers are pinned.
    EXPECT_EQ(std::string(seh_exception_text(ec::access_violation, &null_read, buffer, sizeof(buffer)))
                  .rfind("Read access violation at address 0x0000000000000000 (rip = 0x00005555deadbeef)\n"
                         "rax = 0x00000000000000 | rbx = 0x00000000000001 | ",
                         0),
              0u)
        << buffer;
}

TEST(seh_exception_text, access_violation_without_buffer_or_record_is_the_constant_sentence)
{
    const auto fault = access_violation(0, 0);
    // A record without a buffer still yields only the constant sentence, since there is nowhere to
    // format the details.
    const std::string constant = seh_exception_text(ec::access_violation, &fault, nullptr, 0);
    EXPECT_EQ(constant, "The thread tried to read or write a virtual address without the required access.");
    char buffer[kvn::sys::description_size];
    // The reverse also holds: a buffer without a record gives the same constant text.
    EXPECT_EQ(std::string(seh_exception_text(ec::access_violation, nullptr, buffer, sizeof(buffer))), constant);
}

TEST(seh_exception_text, cuts_to_the_buffer_and_stays_terminated)
{
    const auto fault = access_violation(1, 0x1234);
    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    // A 16-byte buffer holds 15 characters and the terminator: "Write access vi" is exactly 15,
    // and "The thread used" is as well.
    EXPECT_STREQ(seh_exception_text(ec::access_violation, &fault, buffer, sizeof(buffer)), "Write access vi");
    EXPECT_STREQ(seh_exception_text(ec::stack_overflow, &fault, buffer, sizeof(buffer)), "The thread used");
}

TEST(seh_error, says_its_description_and_copies_share_the_buffer)
{
    // The count starts at 1 here; the error's own reference makes 2, and a copy makes 3 until it
    // goes out of scope.
    auto buffer = std::make_shared<char[]>(kvn::sys::description_size);
    const kvn::sys::seh_error error("The thread used up its stack.", buffer);
    EXPECT_STREQ(error.what(), "The thread used up its stack.");
    EXPECT_EQ(buffer.use_count(), 2);
    {
        const kvn::sys::seh_error copy = error;
        EXPECT_STREQ(copy.what(), error.what());
        EXPECT_EQ(buffer.use_count(), 3);
    }
    EXPECT_EQ(buffer.use_count(), 2);
    try
    {
        // Throwing copies the error, and its text must still come back through the std::exception
        // interface.
        throw error;
    }
    catch (const std::exception & caught)
    {
        EXPECT_STREQ(caught.what(), "The thread used up its stack.");
    }
}

TEST(capture_backtrace, fills_at_most_the_capacity)
{
    void * frames[8] = {};
    // A capacity of zero writes nothing; the test's call stack is deeper than three frames, so a
    // capacity of 3 fills it exactly.
    EXPECT_EQ(kvn::sys::capture_backtrace(frames, 0), 0u);
    EXPECT_EQ(kvn::sys::capture_backtrace(frames, 3), 3u);
    const auto n = kvn::sys::capture_backtrace(frames, 8);
    EXPECT_GE(n, 3u);
    EXPECT_LE(n, 8u);
}

TEST(symbolize, names_each_address_at_its_index)
{
    // Four stale entries check that symbolize resizes the vector to the address count rather than
    // appending.
    std::vector<std::string> names{"stale", "stale", "stale", "stale"};
    void * const addresses[] = {reinterpret_cast<void *>(&kvn_crash_text_test::named_function),
                                reinterpret_cast<void *>(0x10)};
    // A false result means success; 0x10 maps to no symbol and gets an empty name at its index,
    // not a skipped slot.
    EXPECT_FALSE(kvn::sys::symbolize(addresses, 2, names));
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "kvn_crash_text_test::named_function(int)");
    EXPECT_EQ(names[1], "");

    // A count of zero empties the vector.
    EXPECT_FALSE(kvn::sys::symbolize(addresses, 0, names));
    EXPECT_TRUE(names.empty());

    // A null address array is rejected with invalid_argument instead of being read.
    EXPECT_EQ(kvn::sys::symbolize(nullptr, 2, names), boost::system::errc::invalid_argument);
}

TEST(memory_status, reads_consistent_figures)
{
    kvn::sys::memory_status_record record{};
    // A false result is success, as with symbolize.
    ASSERT_FALSE(kvn::sys::memory_status(record));
    EXPECT_GT(record.physical_total, 0u);
    EXPECT_LE(record.physical_used, record.physical_total);
    EXPECT_GT(record.virtual_used, 0u);
    EXPECT_LE(record.virtual_used, record.virtual_total);
}

TEST(os_version_string, describes_the_running_system)
{
    const std::string text = kvn::sys::os_version_string();
    // The text must begin with "Linux " and end with a closing parenthesis.
    EXPECT_EQ(text.rfind("Linux ", 0), 0u) << text;
    EXPECT_EQ(text.back(), ')');
}

TEST(print_version, writes_the_banner_to_standard_output)
{
    testing::internal::CaptureStdout();
    kvn::print_version("kvn_httpd");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("kvn_httpd version 2.6.0 build ") + KVN_BUILD_TEXT + "\n");
    EXPECT_STREQ(kvn::product_version(), "2.6.0");
}

// ---- guards, seen through the alternate signal stack they install --------------------------------

stack_t alternate_stack_now()
{
    stack_t s{};
    // Passing null as the new stack only reads the current setting.
    sigaltstack(nullptr, &s);
    return s;
}

bool same_stack(const stack_t & a, const stack_t & b)
{
    // Two disabled stacks count as equal whatever their pointer and size; enabled stacks must
    // match in both.
    return (a.ss_flags & SS_DISABLE) == (b.ss_flags & SS_DISABLE) &&
           ((a.ss_flags & SS_DISABLE) || (a.ss_sp == b.ss_sp && a.ss_size == b.ss_size));
}

class guards : public ::testing::Test
{
protected:
    // Shuts down after each test so that initialisation does not leak between tests; tests that
    // already shut down call it twice.
    ~guards() override { kvn::sys::shutdown_error_handling(); }
};

TEST_F(guards, initialisation_checks_the_dump_path_and_leaves_no_file)
{
    const kvn::test::temp_dir temp;
    const std::filesystem::path directory = temp.path().string();

    const auto missing_directory = directory / "logs" / "kvn_httpd_1_crash_dump.log";
    // A missing directory is created and the probe file is removed, leaving the directory empty
    // and returning no error.
    EXPECT_FALSE(kvn::sys::init_error_handling(missing_directory.string()));
    EXPECT_TRUE(std::filesystem::is_directory(directory / "logs"));
    EXPECT_TRUE(std::filesystem::is_empty(directory / "logs"));
    kvn::sys::shutdown_error_handling();

    // A regular file where the directory should be: the probe's error comes back.
    { std::ofstream(directory / "not_a_directory") << "x"; }
    // A regular file in the path stops the probe, and its error is returned.
    EXPECT_TRUE(kvn::sys::init_error_handling((directory / "not_a_directory" / "dump.log").string()));
    kvn::sys::shutdown_error_handling();
}

TEST_F(guards, nested_guards_keep_one_stack_until_the_outer_one_ends)
{
    // An empty dump path is accepted for tests that only need the guards.
    ASSERT_FALSE(kvn::sys::init_error_handling(""));
    const stack_t before = alternate_stack_now();
    {
        kvn::sys::seh_translator_guard outer;
        const stack_t first = alternate_stack_now();
        EXPECT_FALSE(same_stack(first, before));
        EXPECT_EQ(first.ss_size, kvn::platform::alternate_stack::size);
        {
            // A nested guard only raises the count; it installs no new stack, and leaving it must
            // not remove the outer one.
            kvn::sys::seh_translator_guard inner;
            EXPECT_TRUE(same_stack(alternate_stack_now(), first));
        }
        EXPECT_TRUE(same_stack(alternate_stack_now(), first));
    }
    EXPECT_TRUE(same_stack(alternate_stack_now(), before));
}

// A thread that opens one guard after another (a worker answering requests) gets the same stack
// memory each time, and its previous stack back in between.
TEST_F(guards, guards_in_a_row_reuse_the_threads_stack)
{
    ASSERT_FALSE(kvn::sys::init_error_handling(""));
    // A fresh thread starts with its own alternate-stack state and a zero count.
    std::thread([] {
        const stack_t before = alternate_stack_now();
        stack_t first{};
        std::vector<void *> held;
        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(i);
            {
                kvn::sys::seh_translator_guard guard;
                const stack_t during = alternate_stack_now();
                EXPECT_FALSE(same_stack(during, before));
                if (i == 0) first = during;
                EXPECT_TRUE(same_stack(during, first));
            }
            EXPECT_TRUE(same_stack(alternate_stack_now(), before));
            // Memory given back would now be taken, and the next stack would lie elsewhere.
            void * taken = mmap(nullptr, kvn::platform::alternate_stack::size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(taken, MAP_FAILED);
            held.push_back(taken);
        }
        // The mappings are held until the loop ends so that each of them keeps its address range
        // occupied; they are released here.
        for (void * p : held) munmap(p, kvn::platform::alternate_stack::size);
    }).join();
}

TEST_F(guards, do_nothing_before_initialisation_or_after_shutdown)
{
    // Before initialisation a guard changes nothing.
    const stack_t before = alternate_stack_now();
    {
        kvn::sys::seh_translator_guard guard;
        EXPECT_TRUE(same_stack(alternate_stack_now(), before));
    }
    ASSERT_FALSE(kvn::sys::init_error_handling(""));
    kvn::sys::shutdown_error_handling();
    {
        // After shutdown guards are inert again.
        kvn::sys::seh_translator_guard guard;
        EXPECT_TRUE(same_stack(alternate_stack_now(), before));
    }
}

TEST_F(guards, guard_made_before_initialisation_does_not_end_a_later_one)
{
    const stack_t before = alternate_stack_now();
    std::optional<kvn::sys::seh_translator_guard> early;
    early.emplace(); // error handling is not initialised: not counted
    ASSERT_FALSE(kvn::sys::init_error_handling(""));
    {
        kvn::sys::seh_translator_guard counted;
        const stack_t during = alternate_stack_now();
        EXPECT_FALSE(same_stack(during, before));
        // The early guard was never counted, so destroying it must not lower the count that the
        // later guard raised.
        early.reset();
        EXPECT_TRUE(same_stack(alternate_stack_now(), during));
    }
    EXPECT_TRUE(same_stack(alternate_stack_now(), before));
}

TEST_F(guards, each_thread_has_its_own_count)
{
    ASSERT_FALSE(kvn::sys::init_error_handling(""));
    // This guard stays open for the whole test, so the main thread's stack must survive the other
    // thread's guard ending.
    kvn::sys::seh_translator_guard mine;
    const stack_t main_stack = alternate_stack_now();
    std::thread([&] {
        const stack_t before = alternate_stack_now();
        {
            kvn::sys::seh_translator_guard theirs;
            EXPECT_FALSE(same_stack(alternate_stack_now(), before));
            // The other thread counts from zero and gets its own stack memory, separate from the
            // main thread's.
            EXPECT_FALSE(same_stack(alternate_stack_now(), main_stack));
        }
        EXPECT_TRUE(same_stack(alternate_stack_now(), before));
    }).join();
    EXPECT_TRUE(same_stack(alternate_stack_now(), main_stack));
}

} // namespace
