/*
 * Maps small numeric ids to error categories, so that an error code can be carried as an id plus a
 * value and rebuilt on the other side, and defines the program's own categories with their
 * messages. The registry holds one category pointer per id slot. Its constructor fills ids 0 to 4
 * with the generic, system and Asio categories, and each custom category registers itself under
 * its fixed id from its base constructor. instance() builds every category before it hands out the
 * registry, and a namespace-scope flag calls it during static initialisation. Each message() reads
 * only the low byte of the code.
 */
#include "kvn/util/error_category.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>

namespace kvn::util {

// Only the pointer is stored here, so the registry refers to the static object that the accessor
// function keeps alive for the rest of the program.
error_category::error_category(std::uint8_t registry_id) noexcept
{
    // storage(), not instance(): instance() builds every category, this one included.
    error_category_registry::storage().register_category(registry_id, this);
}

// The slots from 0 to 4 are filled before any custom category can register, because each custom
// category reaches storage() first, and that call runs this constructor.
error_category_registry::error_category_registry()
{
    const auto & system = boost::system::system_category();
    // Slot 0 is the generic category, which is also what id_of answers for a category it does not
    // know.
    register_category(0, &boost::system::generic_category());
    register_category(1, &system);
    // Host-database and address-information failures have categories of their own here;
    // they keep the wire ids that the system category held for them elsewhere.
    register_category(2, &boost::asio::error::get_netdb_category());
    register_category(3, &boost::asio::error::get_addrinfo_category());
    register_category(4, &boost::asio::error::get_misc_category());
}

// Returns the bare registry, which holds only what has registered so far; instance() is the
// accessor that guarantees every category is present.
error_category_registry & error_category_registry::storage()
{
    static error_category_registry registry;
    return registry;
}

error_category_registry & error_category_registry::instance()
{
    // Whoever asks for the registry first, it answers for every category: touching the
    // accessors builds (and so registers) the ones not built yet.
    static error_category_registry & registry = [] () -> error_category_registry & {
        // Getting storage() first makes the built-in slots exist before any custom category
        // registers. Each call after it builds a category whose base constructor writes its own
        // slot, so the order of the calls does not change the ids.
        auto & r = storage();
        client_category();
        kernel_category();
        persistence_category();
        query_category();
        chord_category();
        network_category();
        protocol_category();
        crypto_category();
        serialization_category();
        return r;
    }();
    return registry;
}

void error_category_registry::register_category(std::uint32_t id, const boost::system::error_category * category)
{
    // Only the low byte selects the slot, so an id of 0x10C lands in slot 12, the same slot as 12.
    const std::size_t slot = id & 0xFFu;
    if (slot >= _categories.size())
    {
        // Growing fills any gap with the generic category. With client at 12, crypto at 13 and
        // query at 14, slot 11 is never registered and so maps to generic. Registering id 14 on a
        // 13-slot table resizes it to 15.
        _categories.resize(slot + 1, &boost::system::generic_category());
    }
    // A second registration of the same id replaces the first without any error.
    _categories[slot] = category;
}

const boost::system::error_category & error_category_registry::category_of(std::uint8_t id) const noexcept
{
    // An id beyond the table, such as 200, maps to the generic category and does not fail.
    if (id < _categories.size()) return *_categories[id];
    return boost::system::generic_category();
}

std::uint8_t error_category_registry::id_of(const boost::system::error_category * category) const noexcept
{
    // A linear scan that returns the first matching slot. The generic category is found at slot 0
    // before any gap slot that also points to it, and a category that never registered also gives
    // 0.
    for (std::size_t i = 0; i < _categories.size(); ++i)
    {
        if (_categories[i] == category) return static_cast<std::uint8_t>(i);
    }
    return 0;
}

} // namespace kvn::util

namespace {

// Codes are read from peers as full 32-bit values, but only their low byte carries meaning.
std::int8_t short_code(int ev) noexcept
{
    // Only the low byte counts: 0x105 becomes 5, so it reads as "I/O error" in the persistence
    // category. Bytes from 128 to 255 become negative, match no case, and give the default
    // message.
    return static_cast<std::int8_t>(static_cast<std::uint8_t>(static_cast<unsigned int>(ev) & 0xFFu));
}

class client_error_category final : public kvn::util::error_category
{
public:
    // 12 is the wire id this category registers under through the base constructor; every other
    // category below passes its own fixed id the same way.
    client_error_category() noexcept : kvn::util::error_category(12) {}
    using boost::system::error_category::message;

    const char * name() const noexcept override { return "kvn client"; }

    std::string message(int ev) const override
    {
        // Unknown values, and 0, fall to the default text and never throw.
        switch (short_code(ev))
        {
        case 1: return "got a future with unexpected status";
        default: return "unknown client error";
        }
    }
};

class kernel_error_category final : public kvn::util::error_category
{
public:
    kernel_error_category() noexcept : kvn::util::error_category(7) {}
    using boost::system::error_category::message;

    const char * name() const noexcept override { return "kvn kernel"; }

    std::string message(int ev) const override
    {
        switch (short_code(ev))
        {
        case 1: return "the entry was not found";
        case 2: return "the entry already exists";
        case 3: return "the operation has been aborted because it conflicts with another";
        case 4: return "the operation is not implemented";
        case 5: return "the entry is already evicted";
        case 6: return "unexpected value";
        case 7: return "internal kernel error";
        case 8: return "index out of bounds";
        case 9: return "the kernel is currently write protected";
        case 10: return "the content does not match";
        case 11: return "the prefix is too short";
        case 12: return "the entry type is incompatible with this operation";
        case 13: return "the container is empty";
        case 14: return "the container is full";
        case 15: return "the element was not found";
        case 16: return "the element already exists";
        case 17: return "the operation provokes overflow";
        case 18: return "the operation provokes underflow";
        case 19: return "the entry is already tagged with the given tag";
        case 20: return "the entry is not tagged with the given tag";
        case 21: return "the entry is larger than the allowed limit on this node";
        case 22: return "the kernel operation cannot be performed because it has been disabled";
        case 23: return "unknown or invalid message ID";
        case 24: return "a clock skew is preventing the operation from completing successfully";
        case 25: return "access to the entry has been denied.";
        case 26: return "login failed for the user.";
        case 27: return "the timeseries does not contain this column.";
        default: return "unknown kernel error";
        }
    }
};

class persistence_error_category final : public kvn::util::error_category
{
public:
    persistence_error_category() noexcept : kvn::util::error_category(8) {}
    using boost::system::error_category::message;

    // Each category's name() is what error_code printing shows next to the value.
    const char * name() const noexcept override { return "kvn persistence"; }

    std::string message(int ev) const override
    {
        switch (short_code(ev))
        {
        case 1: return "the entry was not found on the disk";
        case 2: return "persisted data is corrupted";
        case 3: return "the operation is not supported";
        case 4: return "invalid argument";
        case 5: return "I/O error";
        case 6: return "the persisted entry expired";
        case 7: return "the persistence layer is busy";
        case 8: return "the persistence layer timed out";
        case 9: return "the I/O operation has been aborted";
        case 10: return "incomplete I/O operation";
        case 11: return "disk quota exceeded";
        case 12: return "the persisted entry already exists";
        case 13: return "the volume is too small";
        default: return "unknown persistence error";
        }
    }
};

class query_error_category final : public kvn::util::error_category
{
public:
    query_error_category() noexcept : kvn::util::error_category(14) {}
    using boost::system::error_category::message;

    const char * name() const noexcept override { return "kvn query"; }

    std::string message(int ev) const override
    {
        switch (short_code(ev))
        {
        case 1: return "the query is malformed";
        case 2: return "the query expression is invalid";
        case 3: return "no match found for the provided query";
        case 4: return "the regular expression is invalid";
        default: return "unknown query error";
        }
    }
};

class chord_error_category final : public kvn::util::error_category
{
public:
    chord_error_category() noexcept : kvn::util::error_category(6) {}
    using boost::system::error_category::message;

    const char * name() const noexcept override { return "kvn chord"; }

    std::string message(int ev) const override
    {
        switch (short_code(ev))
        {
        // The values here are this category's own: value 1 means a different thing in each
        // category, so a code is meaningful only together with its category id.
        case 1: return "ring is unstable - retry later";
        case 2: return "a request was sent to the wrong peer";
        case 3: return "the ring topology does not match the client's topology";
        case 4: return "unexpected reply from the remote node";
        case 5: return "internal error";
        case 6: return "the requested chord operation is not implemented";
        case 7: return "the chord algorithm stopped as it encountered a logic error";
        case 8: return "the requested node could not be found";
        case 9: return "the chord operation is already in progress";
        case 10: return "the chord broadcast requested generated a duplicate";
        case 11: return "a duplicate node id has been found on the ring";
        case 12: return "the chord operation cannot be performed because it has been disabled";
        default: return "unknown chord error";
        }
    }
};

class network_error_category final : public kvn::util::error_category
{
public:
    network_error_category() noexcept : kvn::util::error_category(5) {}
    using boost::system::error_category::message;

    const char * name() const noexcept override { return "kvn network"; }

    std::string message(int ev) const override
    {
        switch (short_code(ev))
        {
        case 1: return "session has been forcefully terminated (time out)";
        case 2: return "session has been forcefully reseted (reconnection)";
        case 3: return "session gracefully closed by peer";
        case 4: return "spurious data detected";
        case 5: return "the network data has been corrupted";
        case 6: return "the network reply has been deplayed";
        // The network, protocol and crypto categories share the same default text, so an unknown
        // code reads alike in all three.
        default: return "unknown error";
        }
    }
};

class protocol_error_category final : public kvn::util::error_category
{
public:
    protocol_error_category() noexcept : kvn::util::error_category(9) {}
    using boost::system::error_category::message;

    // Protocol failures have always reported under the network layer's name.
    const char * name() const noexcept override { return "kvn network"; }

    std::string message(int ev) const override
    {
        switch (short_code(ev))
        {
        case 1: return "invalid protocol version";
        case 2: return "the requested operation is not implemented";
        case 3: return "the packet header is invalid";
        default: return "unknown error";
        }
    }
};

class crypto_error_category final : public kvn::util::error_category
{
public:
    crypto_error_category() noexcept : kvn::util::error_category(13) {}
    using boost::system::error_category::message;

    const char * name() const noexcept override { return "kvn crypto"; }

    std::string message(int ev) const override
    {
        switch (short_code(ev))
        {
        case 1: return "the provided cryptographic key is invalid";
        case 2: return "authentication failed";
        case 3: return "a secure channel could not be established because security is disabled";
        default: return "unknown error";
        }
    }
};

class serialization_error_category final : public kvn::util::error_category
{
public:
    serialization_error_category() noexcept : kvn::util::error_category(10) {}
    using boost::system::error_category::message;

    const char * name() const noexcept override { return "kvn serialization"; }

    std::string message(int ev) const override
    {
        switch (short_code(ev))
        {
        case 1: return "unexpected byte during unmarshaling";
        case 2: return "unexpected end of input stream during unmarshaling";
        case 3: return "unmarshaling produced an inconsistent result";
        case 4: return "serialization for this type is unsupported";
        case 5: return "the data to (de)serialize is too large";
        default: return "unknown serialization error";
        }
    }
};

// Builds every category and the registry during static initialisation, in the fixed order,
// so that the registry is complete before main and never written afterwards.
[[maybe_unused]] const bool categories_registered = (kvn::util::error_category_registry::instance(), true);

} // namespace

// Function-local statics: a static initialiser of another unit may reach a category before this
// unit's own initialisers have run.
const boost::system::error_category & client_category() noexcept
{
    // Built on the first call. Building it runs the base constructor, which places it in slot 12
    // of the registry, creating the registry first if needed.
    static const client_error_category category;
    return category;
}

const boost::system::error_category & kernel_category() noexcept
{
    // Like every accessor below, it returns the same object on each call, so comparing categories
    // by address, as id_of does, holds.
    static const kernel_error_category category;
    return category;
}

const boost::system::error_category & persistence_category() noexcept
{
    static const persistence_error_category category;
    return category;
}

const boost::system::error_category & query_category() noexcept
{
    static const query_error_category category;
    return category;
}

const boost::system::error_category & chord_category() noexcept
{
    static const chord_error_category category;
    return category;
}

const boost::system::error_category & network_category() noexcept
{
    static const network_error_category category;
    return category;
}

const boost::system::error_category & protocol_category() noexcept
{
    static const protocol_error_category category;
    return category;
}

const boost::system::error_category & crypto_category() noexcept
{
    static const crypto_error_category category;
    return category;
}

const boost::system::error_category & serialization_category() noexcept
{
    static const serialization_error_category category;
    return category;
}

namespace kvn {

error_code last_system_error() noexcept
{
    // Reads errno at the moment of the call, so it must come directly after the failing system
    // call, before any other call can overwrite errno.
    return error_code(errno, boost::system::system_category());
}

} // namespace kvn
