/*
 * Checks the library's error categories and the registry that maps each one to an 8-bit id. Each
 * category has a fixed name and a message table for codes 1..N, looked up by the low byte of the
 * code, with its own text for anything else. The registry is one shared instance with 15 slots.
 * category_of turns an id back into a category, falling back to the generic one, and id_of returns
 * the first slot holding a category, or 0. The first test reads both from this unit's static
 * initialiser, so they must work before main.
 */
#include "kvn/util/error_category.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using kvn::util::error_category_registry;

// Taken by a static initialiser of this unit, which the linker places before the library's own
// initialisers: the categories and the registry must already answer correctly then.
struct early_look
{
    // Filled once by the lambda below; the test bodies only compare these stored copies.
    std::string kernel_message;
    const boost::system::error_category * chord_by_id = nullptr;
    std::uint8_t crypto_id = 0;
};

// Runs while this unit's globals are initialised. It asks for kernel message 1, the category in
// slot 6 and the id of the crypto category.
const early_look early = [] {
    early_look look;
    look.kernel_message = kernel_category().message(1);
    look.chord_by_id = &error_category_registry::instance().category_of(6);
    look.crypto_id = error_category_registry::instance().id_of(&crypto_category());
    return look;
}();

TEST(error_category_init, usable_from_another_units_static_initialiser)
{
    EXPECT_EQ(early.kernel_message, "the entry was not found");
    EXPECT_EQ(early.chord_by_id, &chord_category());
    EXPECT_EQ(early.crypto_id, 13);
}

// One row per category: the accessor that returns it, its expected name and registry id, its
// messages in code order, and the text expected for an unknown code.
struct category_case
{
    const boost::system::error_category & (*accessor)() noexcept;
    const char * name;
    std::uint8_t id;
    std::vector<const char *> texts; // codes 1..N
    const char * unknown;
};

// A function-local static, so the table is built on first call rather than during static
// initialisation; both the message test and the id test use it.
const std::vector<category_case> & category_cases()
{
    // Network and protocol share the name "kvn network" but keep separate tables. Network,
    // protocol and crypto answer unknown codes with the plain "unknown error".
    static const std::vector<category_case> cases = {
        {client_category, "kvn client", 12, {"got a future with unexpected status"}, "unknown client error"},
        {kernel_category, "kvn kernel", 7,
         {"the entry was not found",
          "the entry already exists",
          "the operation has been aborted because it conflicts with another",
          "the operation is not implemented",
          "the entry is already evicted",
          "unexpected value",
          "internal kernel error",
          "index out of bounds",
          "the kernel is currently write protected",
          "the content does not match",
          "the prefix is too short",
          "the entry type is incompatible with this operation",
          "the container is empty",
          "the container is full",
          "the element was not found",
          "the element already exists",
          "the operation provokes overflow",
          "the operation provokes underflow",
          "the entry is already tagged with the given tag",
          "the entry is not tagged with the given tag",
          "the entry is larger than the allowed limit on this node",
          "the kernel operation cannot be performed because it has been disabled",
          "unknown or invalid message ID",
          "a clock skew is preventing the operation from completing successfully",
          "access to the entry has been denied.",
          "login failed for the user.",
          "the timeseries does not contain this column."},
         "unknown kernel error"},
        {persistence_category, "kvn persistence", 8,
         {"the entry was not found on the disk",
          "persisted data is corrupted",
          "the operation is not supported",
          "invalid argument",
          "I/O error",
          "the persisted entry expired",
          "the persistence layer is busy",
          "the persistence layer timed out",
          "the I/O operation has been aborted",
          "incomplete I/O operation",
          "disk quota exceeded",
          "the persisted entry already exists",
          "the volume is too small"},
         "unknown persistence error"},
        {query_category, "kvn query", 14,
         {"the query is malformed",
          "the query expression is invalid",
          "no match found for the provided query",
          "the regular expression is invalid"},
         "unknown query error"},
        {chord_category, "kvn chord", 6,
         {"ring is unstable - retry later",
          "a request was sent to the wrong peer",
          "the ring topology does not match the client's topology",
          "unexpected reply from the remote node",
          "internal error",
          "the requested chord operation is not implemented",
          "the chord algorithm stopped as it encountered a logic error",
          "the requested node could not be found",
          "the chord operation is already in progress",
          "the chord broadcast requested generated a duplicate",
          "a duplicate node id has been found on the ring",
          "the chord operation cannot be performed because it has been disabled"},
         "unknown chord error"},
        {network_category, "kvn network", 5,
         {"session has been forcefully terminated (time out)",
          "session has been forcefully reseted (reconnection)",
          "session gracefully closed by peer",
          "spurious data detected",
          "the network data has been corrupted",
          "the network reply has been deplayed"},
         "unknown error"},
        {protocol_category, "kvn network", 9,
         {"invalid protocol version",
          "the requested operation is not implemented",
          "the packet header is invalid"},
         "unknown error"},
        {crypto_category, "kvn crypto", 13,
         {"the provided cryptographic key is invalid",
          "authentication failed",
          "a secure channel could not be established because security is disabled"},
         "unknown error"},
        {serialization_category, "kvn serialization", 10,
         {"unexpected byte during unmarshaling",
          "unexpected end of input stream during unmarshaling",
          "unmarshaling produced an inconsistent result",
          "serialization for this type is unsupported",
          "the data to (de)serialize is too large"},
         "unknown serialization error"},
    };
    return cases;
}

TEST(error_category, names_and_every_message)
{
    for (const auto & c : category_cases())
    {
        const auto & cat = c.accessor();
        SCOPED_TRACE(c.name + std::string(" id ") + std::to_string(c.id));
        EXPECT_STREQ(cat.name(), c.name);
        // Repeated calls must give the same object, since the registry looks categories up by
        // address.
        EXPECT_EQ(&cat, &c.accessor()) << "one object per category";

        const int count = static_cast<int>(c.texts.size());
        for (int code = 1; code <= count; ++code)
        {
            EXPECT_EQ(cat.message(code), c.texts[code - 1]) << code;
            // Only the low byte is significant.
            EXPECT_EQ(cat.message(code + 256), c.texts[code - 1]) << code + 256;
            // code - 1024 is negative but has the same low byte as code, so negative values map
            // the same way.
            EXPECT_EQ(cat.message(code - 1024), c.texts[code - 1]) << code - 1024;
        }
        // 0 and count + 1 sit just outside the table, and 256 and -256 have low byte 0. -1 and
        // -128 have low bytes 255 and 128, beyond every table here, so all of them give the
        // unknown text.
        for (int code : {0, count + 1, 127, 128, 255, 256, -1, -128, -256})
        {
            EXPECT_EQ(cat.message(code), c.unknown) << code;
        }
        // A code made from the accessor carries the category's texts.
        const boost::system::error_code ec(1, cat);
        EXPECT_TRUE(ec.failed());
        EXPECT_EQ(ec.message(), c.texts[0]);
    }
}

TEST(error_category, kernel_last_code_and_wrap_around)
{
    // 27 is the kernel table's last entry and 28 the first past it. 283 is 256 + 27, so its low
    // byte selects the last text again.
    EXPECT_EQ(kernel_category().message(27), "the timeseries does not contain this column.");
    EXPECT_EQ(kernel_category().message(28), "unknown kernel error");
    EXPECT_EQ(kernel_category().message(283), "the timeseries does not contain this column.");
}

TEST(error_category, protocol_shares_the_network_name_but_not_its_texts)
{
    EXPECT_STREQ(protocol_category().name(), "kvn network");
    EXPECT_STREQ(network_category().name(), "kvn network");
    EXPECT_EQ(protocol_category().message(1), "invalid protocol version");
    EXPECT_NE(&protocol_category(), &network_category());
    // Equal values in two distinct categories must not compare equal, even though the names match.
    EXPECT_NE(boost::system::error_code(1, protocol_category()), boost::system::error_code(1, network_category()));
}

TEST(error_category_registry, fixed_id_assignment)
{
    const auto & registry = error_category_registry::instance();
    EXPECT_EQ(&registry, &error_category_registry::instance());
    // Ids 0 to 14. Slot 11 repeats the generic category, so only 14 distinct categories are held.
    ASSERT_EQ(registry.size(), 15u);

    const std::vector<const boost::system::error_category *> expected = {
        &boost::system::generic_category(),
        &boost::system::system_category(),
        &boost::asio::error::get_netdb_category(),
        &boost::asio::error::get_addrinfo_category(),
        &boost::asio::error::get_misc_category(),
        &network_category(),
        &chord_category(),
        &kernel_category(),
        &persistence_category(),
        &protocol_category(),
        &serialization_category(),
        &boost::system::generic_category(),
        &client_category(),
        &crypto_category(),
        &query_category(),
    };
    for (std::size_t id = 0; id < expected.size(); ++id)
    {
        EXPECT_EQ(&registry.category_of(static_cast<std::uint8_t>(id)), expected[id]) << id;
    }
    // The reverse direction: every library category maps back to the id in its case row.
    for (const auto & c : category_cases())
    {
        EXPECT_EQ(registry.id_of(&c.accessor()), c.id) << c.name;
    }
}

TEST(error_category_registry, lookups_outside_the_table)
{
    const auto & registry = error_category_registry::instance();
    const auto * generic = &boost::system::generic_category();
    EXPECT_EQ(&registry.category_of(11), generic);
    EXPECT_EQ(&registry.category_of(15), generic);
    // 11 is a real slot holding generic; 15, 200 and 255 are past the end and fall back to
    // generic.
    EXPECT_EQ(&registry.category_of(200), generic);
    EXPECT_EQ(&registry.category_of(255), generic);

    // First match wins; 11 also holds the generic category.
    EXPECT_EQ(registry.id_of(generic), 0);
    EXPECT_EQ(registry.id_of(&boost::system::system_category()), 1);
    EXPECT_EQ(registry.id_of(&boost::asio::error::get_netdb_category()), 2);
    EXPECT_EQ(registry.id_of(&boost::asio::error::get_addrinfo_category()), 3);
    EXPECT_EQ(registry.id_of(&boost::asio::error::get_misc_category()), 4);
}

// A category that is never registered, used to see how the registry treats unknown categories.
class stray_category final : public boost::system::error_category
{
public:
    const char * name() const noexcept override { return "stray"; }
    std::string message(int) const override { return "stray"; }
};

TEST(error_category_registry, codes_cross_by_id_and_unregistered_ones_become_generic)
{
    const auto & registry = error_category_registry::instance();
    // Mimics carrying a code by id: the category goes to its id and back, and the value is kept.
    const auto cross = [&](const boost::system::error_code & ec) {
        const auto id = registry.id_of(&ec.category());
        return boost::system::error_code(ec.value(), registry.category_of(id));
    };

    const boost::system::error_code chord(2, chord_category());
    const auto back = cross(chord);
    EXPECT_EQ(back.value(), 2);
    EXPECT_EQ(&back.category(), &chord_category());

    static const stray_category stray;
    // An unregistered category gets id 0, which is generic's slot, so stray code 7 comes back as
    // generic code 7.
    EXPECT_EQ(registry.id_of(&stray), 0);
    const auto stray_back = cross(boost::system::error_code(7, stray));
    EXPECT_EQ(stray_back, kvn::make_generic_error(7));
}

TEST(error_category_registry, registration_uses_only_the_low_byte)
{
    auto & registry = error_category_registry::instance();
    // Re-registering a category at its own id (plus 256) must neither grow the table nor move anything.
    registry.register_category(256 + 5, &network_category());
    registry.register_category(5, &network_category());
    EXPECT_EQ(registry.size(), 15u);
    EXPECT_EQ(&registry.category_of(5), &network_category());
    EXPECT_EQ(registry.id_of(&network_category()), 5);
}

TEST(error_helpers, generic_system_and_last_error)
{
    // make_generic_error puts the raw value in the generic category, where 22 compares equal to
    // errc::invalid_argument.
    EXPECT_EQ(kvn::make_generic_error(22), boost::system::errc::invalid_argument);
    EXPECT_EQ(&kvn::make_system_error(5).category(), &boost::system::system_category());

    // last_system_error reads errno when called, so errno is set right before. The result is in
    // the system category but still compares equal to the portable errc value.
    errno = ENOENT;
    const auto ec = kvn::last_system_error();
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_EQ(&ec.category(), &boost::system::system_category());
    EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory);
}

} // namespace
