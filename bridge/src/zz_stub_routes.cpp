// Temporary: the defaults of the bridge configuration, until the configuration lands.
#include "kvn/www/bridge_config.hpp"

namespace kvn::www {

bridge_config::bridge_config()
    : listen_on(boost::asio::ip::make_address("127.0.0.1"), 8080)
    , remote_node(boost::asio::ip::make_address("127.0.0.1"), 2836)
{
}

} // namespace kvn::www
