/*
 * Builds startup errors whose exit status is never zero, and rewrites an error code's message so
 * it reads mid-sentence.
 */
#include "kvn/www/program/startup_error.hpp"

#include <cctype>

namespace kvn::www {

// A status of 0 becomes 1, so the error never reports success.
startup_error::startup_error(const std::string & line, int status) : std::runtime_error(line), _status(status ? status : 1)
{
}

std::string reason_text(const error_code & ec)
{
    std::string text = ec.message();
    // Only a capital followed by a lowercase letter is lowered: "Connection refused" becomes
    // "connection refused", while "EOF reached" stays as it is.
    const bool capitalised_word = text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0]))
                                  && std::islower(static_cast<unsigned char>(text[1]));
    if (capitalised_word) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

} // namespace kvn::www
