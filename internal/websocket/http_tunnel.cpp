#include "websocket/error_text.h"
#include "websocket/proxy_tunnel.h"
#include "websocket/url.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace mesh::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned chunk = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      chunk = (chunk << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out.push_back(j <= n ? kAlphabet[(chunk >> (18 - 6 * j)) & 0x3f] : '=');
    }
  }
  return out;
}

}  // namespace

Status openHttpTunnel(StepRunner& steps, net::ip::tcp::socket& socket, const Proxy& proxy,
                      std::string_view host, std::uint16_t port) {
  const std::string target = joinHostPort(host, port);
  const std::string proxyName = joinHostPort(proxy.host, proxy.port);
  auto cancel = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  auto failed = [&](std::string_view op, const boost::system::error_code& error) {
    return errorf("proxyconnect tcp: {} {}: {}", op, proxyName, describe(error));
  };

  http::request<http::empty_body> request(http::verb::connect, target, 11);
  request.set(http::field::host, target);
  if (proxy.credentials) {
    request.set(http::field::proxy_authorization,
                "Basic " + base64(proxy.credentials->username + ":" + proxy.credentials->password));
  }
  auto error = steps.run(
      [&](auto done) {
        http::async_write(socket, request,
                          [done](boost::system::error_code e, std::size_t) { done(e); });
      },
      cancel);
  if (error) return failed("write", error);

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // A successful answer to CONNECT has no body, whatever its headers say.
  parser.skip(true);
  error = steps.run(
      [&](auto done) {
        http::async_read(socket, buffer, parser,
                         [done](boost::system::error_code e, std::size_t) { done(e); });
      },
      cancel);
  if (error) return failed("read", error);
  const auto& response = parser.get();
  if (response.result_int() != 200) {
    return errorf("proxyconnect tcp: {} refused CONNECT {}: {} {}", proxyName, target,
                  response.result_int(), std::string_view(response.reason()));
  }
  if (buffer.size() != 0) {
    return errorf("proxyconnect tcp: {} sent data before the tunnel was used", proxyName);
  }
  return success();
}

}  // namespace mesh::websocket
