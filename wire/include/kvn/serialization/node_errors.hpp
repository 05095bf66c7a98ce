#pragma once

// Error codes sent by a node are in the node's numbering. The nodes run Windows: their system
// category carries Windows and Windows Sockets error numbers (10054, connection reset), their
// generic category the errno values of the Windows C runtime (138, timed out). Read on this
// machine into its own system or generic category, those numbers would mean other things (here 110
// is "timed out", 10054 nothing at all). A code read from a reply therefore gets one of the two
// categories below instead. Each maps the node's numbers to the standard conditions they name, so
// a node's connection reset compares equal to errc::connection_reset, as a local one does, and its
// message is the local text of that condition. A number without a counterpart here keeps a
// condition of its own category and is named by its number.

#include "kvn/util/error_category.hpp"

#include <cstdint>

namespace kvn::serialization {

// Windows system and socket error numbers of a node.
const boost::system::error_category & node_system_category() noexcept;
// Windows C runtime errno values of a node.
const boost::system::error_category & node_generic_category() noexcept;

// True for the two categories above.
bool is_node_category(const boost::system::error_category & category) noexcept;

// The category a code read from a node gets for its registry id: the node's system category for
// the ids a node's system category goes by (1, and 2 and 3, which name it too on the node), the
// node's generic category for the generic id and for ids that name nothing; the registered
// category otherwise (the program's own categories, which number alike on both sides).
const boost::system::error_category & node_category_of(std::uint8_t id) noexcept;

// The registry id a node knows a category by: the node categories go back under the ids they
// came with (system 1, generic 0), any other category under its registered id.
std::uint8_t node_wire_id(const boost::system::error_category & category) noexcept;

} // namespace kvn::serialization
