// TEMPORARY: stand-ins for foundation symbols that have not landed yet. Remove on merge.
#include "kvn/time/clock.hpp"
#include "kvn/util/error_category.hpp"

#include <string>

namespace {

// A category that carries only a name; its messages are the name, a space and the number, e.g.
// "kvn chord 7". It adds no condition mapping of its own.
class stub_category final : public boost::system::error_category
{
public:
    explicit stub_category(const char * name) noexcept : _name(name) {}
    const char * name() const noexcept override { return _name; }
    std::string message(int value) const override { return std::string(_name) + " " + std::to_string(value); }

private:
    // Not owned. The macro below passes string literals, which live for the whole program.
    const char * _name;
};

// Defines an accessor whose category is created on first call and then returned each time, so each
// accessor always yields one object.
#define KVN_STUB(n, text) stub_category & n() { static stub_category c(text); return c; }
KVN_STUB(s_client, "kvn client")
KVN_STUB(s_kernel, "kvn kernel")
KVN_STUB(s_persistence, "kvn persistence")
KVN_STUB(s_query, "kvn query")
KVN_STUB(s_chord, "kvn chord")
KVN_STUB(s_network, "kvn network")
KVN_STUB(s_protocol, "kvn network")
KVN_STUB(s_crypto, "kvn crypto")
KVN_STUB(s_serialization, "kvn serialization")

} // namespace

const boost::system::error_category & client_category() noexcept { return s_client(); }
const boost::system::error_category & kernel_category() noexcept { return s_kernel(); }
const boost::system::error_category & persistence_category() noexcept { return s_persistence(); }
const boost::system::error_category & query_category() noexcept { return s_query(); }
const boost::system::error_category & chord_category() noexcept { return s_chord(); }
const boost::system::error_category & network_category() noexcept { return s_network(); }
const boost::system::error_category & protocol_category() noexcept { return s_protocol(); }
const boost::system::error_category & crypto_category() noexcept { return s_crypto(); }
const boost::system::error_category & serialization_category() noexcept { return s_serialization(); }

namespace kvn::util {

// Ids are placed sparsely. register_category fills any gap it grows over with the generic
// category, so ids 2 to 4 and 11 resolve to generic.
error_category_registry::error_category_registry()
{
    register_category(0, &boost::system::generic_category());
    register_category(1, &boost::system::system_category());
    register_category(5, &s_network());
    register_category(6, &s_chord());
    register_category(7, &s_kernel());
    register_category(8, &s_persistence());
    register_category(9, &s_protocol());
    register_category(10, &s_serialization());
    register_category(12, &s_client());
    register_category(13, &s_crypto());
    register_category(14, &s_query());
}

error_category_registry & error_category_registry::instance()
{
    static error_category_registry registry;
    return registry;
}

// Only the low eight bits choose the slot, so an id of 261 lands in slot 5 and replaces what is
// there. Registering a slot twice keeps the later category.
void error_category_registry::register_category(std::uint32_t id, const boost::system::error_category * category)
{
    const std::size_t slot = id & 0xFFu;
    if (slot >= _categories.size()) _categories.resize(slot + 1, &boost::system::generic_category());
    _categories[slot] = category;
}

const boost::system::error_category & error_category_registry::category_of(std::uint8_t id) const noexcept
{
    // Ids past the end of the table resolve to the generic category instead of failing.
    return id < _categories.size() ? *_categories[id] : boost::system::generic_category();
}

// A linear scan returns the lowest slot holding this exact object. A category that is not
// registered yields 0, which is also the generic category's id.
std::uint8_t error_category_registry::id_of(const boost::system::error_category * category) const noexcept
{
    for (std::size_t i = 0; i < _categories.size(); ++i)
        if (_categories[i] == category) return static_cast<std::uint8_t>(i);
    return 0;
}

} // namespace kvn::util

namespace kvn::time {
const std::int64_t epoch_2008 = 11991456000000000;
} // namespace kvn::time
