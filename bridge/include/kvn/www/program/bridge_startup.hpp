#pragma once

// The bridge's start-up, apart from the server it starts: the credentials it loads from the
// configured key files for the server's client handles. make_bridge_server (console.hpp) is defined
// beside it.

#include "kvn/www/routes/request_handler.hpp"

namespace kvn::www {

struct bridge_config;

// The cluster public key and the user's credentials that every pooled handle connects with: all
// empty when neither file is configured. Throws startup_error "Could not load cluster public key
// file <path>: <why>" or "Could not load user credentials file <path>: <why>".
credentials load_connection_credentials(const bridge_config & config);

} // namespace kvn::www
