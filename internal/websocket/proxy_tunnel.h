// Tunnels through a proxy over a TCP connection already open to it, so that the socket then
// reaches host:port. Each tunnel is a chain of asynchronous steps on the socket's strand under the
// dial's deadline; `done` is called once, on that strand, with a finished error text on failure.
// Internal to the module.
#pragma once

#include "errors/result.h"
#include "websocket/dial_deadline.h"
#include "websocket/proxy_config.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

namespace mesh::websocket {

using TunnelDone = std::function<void(Status)>;

// HTTP CONNECT, with "Proxy-Authorization: Basic" when the proxy setting has credentials.
void openHttpTunnel(boost::asio::ip::tcp::socket& socket, const DialDeadline& deadline,
                    const Proxy& proxy, std::string_view host, std::uint16_t port, TunnelDone done);

// SOCKS5 CONNECT (RFC 1928), with username/password authentication (RFC 1929) when the proxy
// setting has credentials. Host names are resolved by the proxy.
void openSocks5Tunnel(boost::asio::ip::tcp::socket& socket, const DialDeadline& deadline,
                      const Proxy& proxy, std::string_view host, std::uint16_t port,
                      TunnelDone done);

}  // namespace mesh::websocket
