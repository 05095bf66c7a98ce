/*
 * Translates error numbers reported by a node into this machine's portable error conditions, so
 * node errors compare equal to local ones. A shared base category looks each number up in a table
 * its subclass supplies. A hit becomes a generic condition; a miss stays as the same number in the
 * node category. The subclass also supplies the fallback message label. The system category sends
 * the two host-lookup numbers to Asio's netdb category before the table is consulted. The free
 * functions at the end convert between these categories and the one-byte wire ids, and defer to
 * the shared registry for every other id.
 */
#include "kvn/serialization/node_errors.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <iterator>
#include <string>

namespace kvn::serialization {

namespace {

using boost::system::errc::errc_t;

// One table row: a number as the node reports it and the portable condition it corresponds to.
// Rows are matched on the number alone.
struct node_number
{
    int value;
    errc_t condition;
};

// Windows system and socket errors that the client tells apart, by the condition they name.
constexpr node_number system_numbers[] = {
    {5, errc_t::permission_denied},             // ERROR_ACCESS_DENIED
    {8, errc_t::not_enough_memory},             // ERROR_NOT_ENOUGH_MEMORY
    {14, errc_t::not_enough_memory},            // ERROR_OUTOFMEMORY
    {87, errc_t::invalid_argument},             // ERROR_INVALID_PARAMETER
    {995, errc_t::operation_canceled},          // ERROR_OPERATION_ABORTED
    {10022, errc_t::invalid_argument},          // WSAEINVAL
    {10035, errc_t::operation_would_block},     // WSAEWOULDBLOCK
    {10052, errc_t::network_reset},             // WSAENETRESET
    {10053, errc_t::connection_aborted},        // WSAECONNABORTED
    {10054, errc_t::connection_reset},          // WSAECONNRESET
    {10057, errc_t::not_connected},             // WSAENOTCONN
    {10060, errc_t::timed_out},                 // WSAETIMEDOUT
    {10061, errc_t::connection_refused},        // WSAECONNREFUSED
};

// Host lookups fail under the resolver's own conditions here.
constexpr int host_not_found = 11001; // WSAHOST_NOT_FOUND
constexpr int try_again = 11002;      // WSATRY_AGAIN

// The Windows C runtime's errno values. 15, 26, 35, 37 and 131 name no condition there.
constexpr node_number generic_numbers[] = {
    {1, errc_t::operation_not_permitted},
    {2, errc_t::no_such_file_or_directory},
    {3, errc_t::no_such_process},
    {4, errc_t::interrupted},
    {5, errc_t::io_error},
    {6, errc_t::no_such_device_or_address},
    {7, errc_t::argument_list_too_long},
    {8, errc_t::executable_format_error},
    {9, errc_t::bad_file_descriptor},
    {10, errc_t::no_child_process},
    {11, errc_t::resource_unavailable_try_again},
    {12, errc_t::not_enough_memory},
    {13, errc_t::permission_denied},
    {14, errc_t::bad_address},
    {16, errc_t::device_or_resource_busy},
    {17, errc_t::file_exists},
    {18, errc_t::cross_device_link},
    {19, errc_t::no_such_device},
    {20, errc_t::not_a_directory},
    {21, errc_t::is_a_directory},
    {22, errc_t::invalid_argument},
    {23, errc_t::too_many_files_open_in_system},
    {24, errc_t::too_many_files_open},
    {25, errc_t::inappropriate_io_control_operation},
    {27, errc_t::file_too_large},
    {28, errc_t::no_space_on_device},
    {29, errc_t::invalid_seek},
    {30, errc_t::read_only_file_system},
    {31, errc_t::too_many_links},
    {32, errc_t::broken_pipe},
    {33, errc_t::argument_out_of_domain},
    {34, errc_t::result_out_of_range},
    {36, errc_t::resource_deadlock_would_occur},
    {38, errc_t::filename_too_long},
    {39, errc_t::no_lock_available},
    {40, errc_t::function_not_supported},
    {41, errc_t::directory_not_empty},
    {42, errc_t::illegal_byte_sequence},
    {100, errc_t::address_in_use},
    {101, errc_t::address_not_available},
    {102, errc_t::address_family_not_supported},
    {103, errc_t::connection_already_in_progress},
    {104, errc_t::bad_message},
    {105, errc_t::operation_canceled},
    {106, errc_t::connection_aborted},
    {107, errc_t::connection_refused},
    {108, errc_t::connection_reset},
    {109, errc_t::destination_address_required},
    {110, errc_t::host_unreachable},
    {111, errc_t::identifier_removed},
    {112, errc_t::operation_in_progress},
    {113, errc_t::already_connected},
    {114, errc_t::too_many_symbolic_link_levels},
    {115, errc_t::message_size},
    {116, errc_t::network_down},
    {117, errc_t::network_reset},
    {118, errc_t::network_unreachable},
    {119, errc_t::no_buffer_space},
    {120, errc_t::no_message_available},
    {121, errc_t::no_link},
    {122, errc_t::no_message},
    {123, errc_t::no_protocol_option},
    {124, errc_t::no_stream_resources},
    {125, errc_t::not_a_stream},
    {126, errc_t::not_connected},
    {127, errc_t::state_not_recoverable},
    {128, errc_t::not_a_socket},
    {129, errc_t::not_supported},
    {130, errc_t::operation_not_supported},
    {132, errc_t::value_too_large},
    {133, errc_t::owner_dead},
    {134, errc_t::protocol_error},
    {135, errc_t::protocol_not_supported},
    {136, errc_t::wrong_protocol_type},
    {137, errc_t::stream_timeout},
    {138, errc_t::timed_out},
    {139, errc_t::text_file_busy},
    {140, errc_t::operation_would_block},
};

// Linear search over a fixed-size table whose length is deduced from the array reference. It
// returns the first row whose number matches, or nullptr when none does; for example, 15 in
// generic_numbers gives nullptr.
template <std::size_t N>
const node_number * find(const node_number (&table)[N], int value) noexcept
{
    const auto it = std::find_if(std::begin(table), std::end(table), [&](const node_number & n) { return n.value == value; });
    return it == std::end(table) ? nullptr : it;
}

// A node's numbers mapped onto this machine's conditions by a table; the rest keep their own.
class node_error_category : public boost::system::error_category
{
public:
    // A table hit becomes a condition in the generic category, so a node's 10054 compares equal to
    // errc::connection_reset. A miss keeps its number in this category, and message relies on that
    // to detect that no mapping exists.
    boost::system::error_condition default_error_condition(int ev) const noexcept override
    {
        if (const node_number * n = lookup(ev)) return boost::system::errc::make_error_condition(n->condition);
        return boost::system::error_condition(ev, *this);
    }

    std::string message(int ev) const override
    {
        const boost::system::error_condition condition = default_error_condition(ev);
        // A mapped number borrows the text of the category it was mapped to. This calls the
        // virtual default_error_condition, so the system subclass's netdb routing applies here
        // too: message(11001) returns the resolver's own text.
        if (condition.category() != *this) return condition.message();
        // An unmapped number gets the subclass's label followed by the number, e.g. 131 in the
        // generic category reads as "node error 131".
        return std::string(unknown_text()) + " " + std::to_string(ev);
    }

protected:
    // Each subclass supplies its own table through lookup and the label used for unmapped numbers.
    virtual const node_number * lookup(int ev) const noexcept = 0;
    virtual const char * unknown_text() const noexcept = 0;
};

class node_system_error_category final : public node_error_category
{
public:
    const char * name() const noexcept override { return "kvn node system"; }

    // Checked ahead of the table, so 11001 and 11002 compare equal to Asio's resolver errors
    // instead of falling through to the unmapped case.
    boost::system::error_condition default_error_condition(int ev) const noexcept override
    {
        const auto & netdb = boost::asio::error::get_netdb_category();
        if (ev == host_not_found) return boost::system::error_condition(boost::asio::error::host_not_found, netdb);
        if (ev == try_again) return boost::system::error_condition(boost::asio::error::host_not_found_try_again, netdb);
        return node_error_category::default_error_condition(ev);
    }

private:
    const node_number * lookup(int ev) const noexcept override { return find(system_numbers, ev); }
    const char * unknown_text() const noexcept override { return "node system error"; }
};

class node_generic_error_category final : public node_error_category
{
public:
    const char * name() const noexcept override { return "kvn node generic"; }

private:
    const node_number * lookup(int ev) const noexcept override { return find(generic_numbers, ev); }
    const char * unknown_text() const noexcept override { return "node error"; }
};

// Wire ids of the two node categories; node_wire_id writes them and node_category_of reads them
// back.
constexpr std::uint8_t generic_id = 0;
constexpr std::uint8_t system_id = 1;

} // namespace

// A function-local static is built once on first call and the same object is returned afterwards,
// so every comparison against this category sees one instance.
const boost::system::error_category & node_system_category() noexcept
{
    static const node_system_error_category category;
    return category;
}

const boost::system::error_category & node_generic_category() noexcept
{
    static const node_generic_error_category category;
    return category;
}

bool is_node_category(const boost::system::error_category & category) noexcept
{
    return category == node_system_category() || category == node_generic_category();
}

// Ids 1 to 3 give the node system category. Any id the registry resolves to the generic category,
// including 0 and ids past the registry's table, gives the node generic category instead. Other
// registered ids come back unchanged.
const boost::system::error_category & node_category_of(std::uint8_t id) noexcept
{
    // On the node, ids 1 to 3 all name its system category.
    if (id == system_id || id == 2 || id == 3) return node_system_category();
    const boost::system::error_category & registered = util::error_category_registry::instance().category_of(id);
    if (registered == boost::system::generic_category()) return node_generic_category();
    return registered;
}

// Inverse of node_category_of for the node categories: node system gives 1 and node generic gives
// 0, so a round trip over the wire keeps the node's numbering. Any other category takes the
// registry's id, which is 0 for a category the registry does not hold.
std::uint8_t node_wire_id(const boost::system::error_category & category) noexcept
{
    if (category == node_system_category()) return system_id;
    if (category == node_generic_category()) return generic_id;
    return util::error_category_registry::instance().id_of(&category);
}

} // namespace kvn::serialization
