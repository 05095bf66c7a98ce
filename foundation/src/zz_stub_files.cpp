// Temporary link stand-ins until the error categories and the logger land; delete then.
#include "kvn/log/logger.hpp"
#include "kvn/util/error_category.hpp"

#include <cerrno>
#include <string>

namespace {

class stub_crypto_category final : public boost::system::error_category
{
public:
    const char * name() const noexcept override { return "kvn crypto"; }
    std::string message(int) const override { return "crypto error"; }
};

} // namespace

const boost::system::error_category & crypto_category() noexcept
{
    static const stub_crypto_category category;
    return category;
}

namespace kvn {

error_code last_system_error() noexcept
{
    return make_system_error(errno);
}

} // namespace kvn

namespace kvn::log {

logger * process_logger() noexcept
{
    return nullptr;
}

void * logger::allocate_packet() noexcept
{
    return nullptr;
}

void logger::release_packet(log_packet *) noexcept {}

void logger::enqueue(log_packet *) noexcept {}

namespace detail {

kvn::timespec packet_clock_now() noexcept
{
    return {};
}

} // namespace detail

} // namespace kvn::log
