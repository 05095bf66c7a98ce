/*
 * Compiles a regex literal's pattern into a shared boost expression with extended syntax,
 * case-folded when case_sensitive is zero, and matches whole strings against it.
 */
#include "kvn/query/language/regex.hpp"

namespace kvn::query {

kvn::error_code regex::compile()
{
    boost::regex::flag_type flags = boost::regex::extended | boost::regex::optimize;
    if (case_sensitive == 0) flags |= boost::regex::icase;
    try
    {
        compiled = std::make_shared<const boost::regex>(pattern, flags);
    }
    catch (const boost::regex_error &)
    {
        // After a failed compile nothing is compiled, so regex_full_match returns false for every
        // subject.
        compiled.reset();
        return kvn::error_code(4, query_category());
    }
    return kvn::error_code();
}

bool regex_full_match(const regex & literal, const std::string & subject)
{
    if (!literal.compiled) return false;
    return boost::regex_match(subject, *literal.compiled);
}

} // namespace kvn::query
