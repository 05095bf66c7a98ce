#pragma once

// Completions of asynchronous client work (kvn::inplace_function, kvn::operation_result,
// kvn::completion) and the value a per-node promise carries.

#include "kvn/client/core/api_error.hpp"
#include "kvn/network/completion.hpp"

namespace kvn::client {

// One node's outcome: the internal error and the same outcome translated for the C interface.
struct error_detail
{
    error_code error{};
    kvn_error_t api_code{kvn_e_ok};
};

} // namespace kvn::client
