// Tunnels through a proxy over a TCP connection already open to it, so that the socket then
// reaches host:port. Errors come back as finished texts. Internal to the module.
#pragma once

#include "errors/result.h"
#include "websocket/proxy_config.h"
#include "websocket/step_runner.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string_view>

namespace mesh::websocket {

// HTTP CONNECT, with "Proxy-Authorization: Basic" when the proxy setting has credentials.
Status openHttpTunnel(StepRunner& steps, boost::asio::ip::tcp::socket& socket, const Proxy& proxy,
                      std::string_view host, std::uint16_t port);

// SOCKS5 CONNECT (RFC 1928), with username/password authentication (RFC 1929) when the proxy
// setting has credentials. Host names are resolved by the proxy.
Status openSocks5Tunnel(StepRunner& steps, boost::asio::ip::tcp::socket& socket, const Proxy& proxy,
                        std::string_view host, std::uint16_t port);

}  // namespace mesh::websocket
