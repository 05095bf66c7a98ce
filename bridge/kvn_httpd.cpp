// kvn_httpd: the bridge as a console program.

#include "kvn/log/logger.hpp"
#include "kvn/platform/locale.hpp"
#include "kvn/sys/crash.hpp"
#include "kvn/sys/crash_handlers.hpp"
#include "kvn/sys/probe.hpp"
#include "kvn/sys/process.hpp"
#include "kvn/www/program/console.hpp"
#include "kvn/www/program/options.hpp"
#include "kvn/www/program/startup_error.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

namespace {

constexpr const char * locale_name = "en-US";

// Everything after the logger has started: crash handling, the bridge, and the clean-up that every
// path shares.
int run_logged(const kvn::www::bridge_config & config)
{
    using kvn::log::level;

    const std::string dump_name =
        fmt::format("{}_{}_crash_dump.log", kvn::www::httpd_program_name, kvn::sys::current_process_id());
    const boost::filesystem::path dump_path = config.logger.log_directory / dump_name;
    const kvn::error_code ec = kvn::sys::init_error_handling(dump_path);
    if (ec)
    {
        kvn::log::write(level::panic, "Cannot initialize error handling: {}", ec.message());
        boost::system::error_code ignored;
        std::cerr << "Cannot initialize error handling: cannot write the crash dump file "
                  << boost::filesystem::absolute(dump_path, ignored).string() << ": " << kvn::www::reason_text(ec)
                  << std::endl;
        kvn::sys::shutdown_error_handling();
        kvn::log::flush();
        kvn::log::stop_logger();
        return kvn::sys::exit_status(ec.value());
    }

    int result = 0;
    {
        kvn::sys::seh_translator_guard translator;
        // A failure is logged, and told on standard error as one line: the log may go nowhere the
        // user looks.
        const auto fail = [](const std::string & text, int status) {
            kvn::log::write(level::panic, "exception caught: {}", text);
            std::cerr << text << std::endl;
            return status;
        };
        try
        {
            result = kvn::www::run_bridge(config);
            kvn::log::write(level::info, "shutting down {}", kvn::www::httpd_program_name);
        }
        catch (const kvn::www::startup_error & e)
        {
            result = fail(e.what(), e.exit_status());
        }
        catch (const boost::system::error_code & e)
        {
            result = fail(e.message(), kvn::sys::exit_status(e.value()));
        }
        catch (const std::exception & e)
        {
            result = fail(e.what(), 1);
        }
    }
    kvn::sys::shutdown_error_handling();
    kvn::log::flush();
    kvn::log::stop_logger();
    return result;
}

} // namespace

int main(int argc, char ** argv)
{
    kvn::sys::install_crash_handlers();
    // Before anything is written: standard output may be a pipe whose reader goes away, and any
    // file written (the log, standard output sent to a file, a crash dump) may meet the process's
    // file-size limit.
    kvn::www::ignore_broken_pipes();
    kvn::sys::fail_writes_at_file_size_limit();

    if (!kvn::platform::set_locale(locale_name))
    {
        std::cerr << "Cannot set locale '" << locale_name << "'. Check your environment variables." << std::endl;
        return 1;
    }
    if (sodium_init() < 0)
    {
        std::cerr << "Cannot initialize cryptographic library." << std::endl;
        return 1;
    }

    kvn::www::bridge_config config;
    auto holder = std::make_unique<kvn::www::bridge_options>(kvn::www::httpd_caption, kvn::www::bridge_config{});

    try
    {
        kvn::www::read_configuration(config, *holder, argc, argv);
    }
    catch (const kvn::www::startup_error & e)
    {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    catch (const boost::system::error_code & e)
    {
        std::cerr << "Invalid command line: " << e.message() << std::endl;
        return 1;
    }
    catch (const std::exception & e)
    {
        std::cerr << "Invalid command line: " << e.what() << std::endl;
        return 1;
    }

    // The password has been read: from here on other users who list the processes see only 'x's.
    holder->hide_secret_arguments(argc, argv);

    errno = 0;
    if (kvn::www::handle_info_options(config, *holder, argv[0])) return kvn::www::output_written(std::cout) ? 0 : 1;

    try
    {
        kvn::www::check_document_root(config, *holder);
    }
    catch (const kvn::www::startup_error & e)
    {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    catch (const std::exception & e)
    {
        std::cerr << "Invalid command line: " << e.what() << std::endl;
        return 1;
    }

    if (config.daemonize && kvn::sys::daemonize())
    {
        std::cerr << "Could not daemonize" << std::flush;
        return 1;
    }

    // Before any thread of ours starts: from here on a console signal only reaches the listener
    // that the bridge runs, and one that comes earlier waits for it.
    kvn::www::block_console_signals();

    try
    {
        kvn::log::init(kvn::www::httpd_program_name, config.logger);
    }
    catch (const std::exception & e)
    {
        std::cerr << "Cannot initialize logger: " << e.what() << std::endl;
        kvn::log::flush();
        // Only a logger that came into being holds a reference to give back.
        if (kvn::log::process_logger()) kvn::log::stop_logger();
        return 1;
    }

    const int result = run_logged(config);
    holder.reset();
    return kvn::www::finish_process(result);
}
