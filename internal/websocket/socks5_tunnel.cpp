#include "websocket/error_text.h"
#include "websocket/proxy_tunnel.h"
#include "websocket/url.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <vector>

namespace mesh::websocket {

namespace net = boost::asio;

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kUsernamePassword = 0x02;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kIpv4 = 0x01;
constexpr std::uint8_t kDomainName = 0x03;
constexpr std::uint8_t kIpv6 = 0x04;

std::string_view replyText(std::uint8_t reply) {
  switch (reply) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply";
  }
}

// Reads and writes exact byte counts under the dial's deadline.
class Exchange {
 public:
  Exchange(StepRunner& steps, net::ip::tcp::socket& socket) : steps_(steps), socket_(socket) {}

  boost::system::error_code write(const std::vector<std::uint8_t>& bytes) {
    return steps_.run(
        [&](auto done) {
          net::async_write(socket_, net::buffer(bytes),
                           [done](boost::system::error_code e, std::size_t) { done(e); });
        },
        [this] { cancel(); });
  }

  boost::system::error_code read(std::uint8_t* into, std::size_t size) {
    return steps_.run(
        [&](auto done) {
          net::async_read(socket_, net::buffer(into, size),
                          [done](boost::system::error_code e, std::size_t) { done(e); });
        },
        [this] { cancel(); });
  }

 private:
  void cancel() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  StepRunner& steps_;
  net::ip::tcp::socket& socket_;
};

}  // namespace

Status openSocks5Tunnel(StepRunner& steps, net::ip::tcp::socket& socket, const Proxy& proxy,
                        std::string_view host, std::uint16_t port) {
  const std::string prefix = fmt::format(
      "socks connect tcp {}->{}", joinHostPort(proxy.host, proxy.port), joinHostPort(host, port));
  auto failed = [&](std::string_view why) { return errorf("{}: {}", prefix, why); };
  Exchange exchange(steps, socket);

  const bool withPassword = proxy.credentials.has_value();
  if (withPassword &&
      (proxy.credentials->username.empty() || proxy.credentials->username.size() > 255 ||
       proxy.credentials->password.size() > 255)) {
    return failed("invalid username/password");
  }
  std::vector<std::uint8_t> greeting{kVersion, 1, kNoAuthentication};
  if (withPassword) greeting = {kVersion, 2, kNoAuthentication, kUsernamePassword};
  if (auto error = exchange.write(greeting)) return failed(describe(error));
  std::array<std::uint8_t, 2> choice{};
  if (auto error = exchange.read(choice.data(), choice.size())) return failed(describe(error));
  if (choice[0] != kVersion)
    return failed(fmt::format("unexpected protocol version {}", choice[0]));
  if (choice[1] == kNoAcceptableMethod) return failed("no acceptable authentication methods");
  if (choice[1] == kUsernamePassword && withPassword) {
    const std::string& username = proxy.credentials->username;
    const std::string& password = proxy.credentials->password;
    std::vector<std::uint8_t> login;
    login.reserve(3 + username.size() + password.size());
    login.push_back(1);  // version of the username/password exchange
    login.push_back(static_cast<std::uint8_t>(username.size()));
    for (char c : username) login.push_back(static_cast<std::uint8_t>(c));
    login.push_back(static_cast<std::uint8_t>(password.size()));
    for (char c : password) login.push_back(static_cast<std::uint8_t>(c));
    if (auto error = exchange.write(login)) return failed(describe(error));
    std::array<std::uint8_t, 2> verdict{};
    if (auto error = exchange.read(verdict.data(), verdict.size())) return failed(describe(error));
    if (verdict[1] != 0) return failed("username/password authentication failed");
  } else if (choice[1] != kNoAuthentication) {
    return failed(fmt::format("unsupported authentication method {}", choice[1]));
  }

  std::vector<std::uint8_t> request{kVersion, kConnect, 0};
  boost::system::error_code notAnAddress;
  const auto address = net::ip::make_address(std::string(host), notAnAddress);
  if (!notAnAddress && address.is_v4()) {
    request.push_back(kIpv4);
    for (auto byte : address.to_v4().to_bytes()) request.push_back(byte);
  } else if (!notAnAddress) {
    request.push_back(kIpv6);
    for (auto byte : address.to_v6().to_bytes()) request.push_back(byte);
  } else {
    if (host.size() > 255) return failed("host name too long");
    request.push_back(kDomainName);
    request.push_back(static_cast<std::uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  }
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xff));
  if (auto error = exchange.write(request)) return failed(describe(error));

  std::array<std::uint8_t, 4> reply{};
  if (auto error = exchange.read(reply.data(), reply.size())) return failed(describe(error));
  if (reply[0] != kVersion) return failed(fmt::format("unexpected protocol version {}", reply[0]));
  if (reply[1] != 0) return failed(replyText(reply[1]));
  // The bound address that follows is of no use to us, but must be consumed.
  std::size_t boundLength = 0;
  if (reply[3] == kIpv4) {
    boundLength = 4;
  } else if (reply[3] == kIpv6) {
    boundLength = 16;
  } else if (reply[3] == kDomainName) {
    std::uint8_t length = 0;
    if (auto error = exchange.read(&length, 1)) return failed(describe(error));
    boundLength = length;
  } else {
    return failed(fmt::format("unknown address type {}", reply[3]));
  }
  std::vector<std::uint8_t> bound(boundLength + 2);
  if (auto error = exchange.read(bound.data(), bound.size())) return failed(describe(error));
  return success();
}

}  // namespace mesh::websocket
