// The control connection's transport liveness check: TCP keep-alive on an idle connection and a
// bound on how long sent data may stay unacknowledged (TCP_USER_TIMEOUT). A controller (or proxy)
// that stops answering at the TCP level, without a FIN (power loss, a failover to another
// address), then fails the connection with a read error instead of holding it for the kernel's
// default of about 15 minutes. A controller that is alive answers the probes from its kernel, so
// an idle connection to it is never dropped. Internal to the module.
#pragma once

#include "websocket/websocket.h"

#include <boost/asio/ip/tcp.hpp>

namespace mesh::websocket {

// Sets the options on a connected socket; a refused option leaves the kernel's default (the
// connection still works, it is only noticed later when it dies).
void setTcpLiveness(boost::asio::ip::tcp::socket& socket, const TcpLiveness& liveness);

}  // namespace mesh::websocket
