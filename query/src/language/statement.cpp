/*
 * Wraps a moved tag in a negation node and returns it as a find_request term.
 */
#include "kvn/query/language/statement.hpp"

namespace kvn::query {

find_request::term make_tag_negation(find_request::tag && tag)
{
    return find_request::term(std::in_place_type<node_holder<find_request::negation<find_request::tag>>>,
                              find_request::negation<find_request::tag>{std::move(tag)});
}

} // namespace kvn::query
