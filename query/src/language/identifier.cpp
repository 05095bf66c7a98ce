/*
 * Builds an identifier that keeps its name and uses the name's alias hash as its id.
 */
#include "kvn/query/language/identifier.hpp"

#include "kvn/alias.hpp"

#include <utility>

namespace kvn::query {

identifier::identifier(std::string name_text) : id(kvn::alias_hash(name_text)), name(std::move(name_text)) {}

} // namespace kvn::query
