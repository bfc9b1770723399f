// Error texts of the network layer, in the usual short lowercase form
// ("dial tcp 127.0.0.1:8080: connect: connection refused"). Internal to the module.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace mesh::websocket {

// The system's message for an error, starting with a lowercase letter.
std::string describe(const boost::system::error_code& error);

// "ip:port", with an IPv6 address in brackets.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// "websocket: close 1000 (normal)", with ": reason" when the close carried one.
std::string closeText(const boost::beast::websocket::close_reason& reason);

}  // namespace mesh::websocket
