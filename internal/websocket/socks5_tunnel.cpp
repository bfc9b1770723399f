/*
 * Takes a SOCKS5 proxy through greeting, optional login and CONNECT request. Each step hands write
 * or read the member function to run next, and continueWith either calls it or ends the chain
 * through fail. One operation is outstanding at a time, so the steps share one out_ and one in_
 * buffer. Success is reported only from onBoundAddress, once the proxy's whole reply has been
 * read.
 */
#include "websocket/error_text.h"
#include "websocket/proxy_tunnel.h"
#include "websocket/url.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// The exchange with the proxy as a chain of steps, each reading or writing an exact byte count
// under the dial's deadline; kept alive by the step in flight.
class Socks5Tunnel : public std::enable_shared_from_this<Socks5Tunnel> {
 public:
  Socks5Tunnel(net::ip::tcp::socket& socket, const DialDeadline& deadline, const Proxy& proxy,
               std::string_view host, std::uint16_t port, TunnelDone done)
      : socket_(socket),
        deadline_(deadline),
        credentials_(proxy.credentials),
        host_(host),
        port_(port),
        prefix_(fmt::format("socks connect tcp {}->{}", joinHostPort(proxy.host, proxy.port),
                            joinHostPort(host, port))),
        done_(std::move(done)) {}

  void start() {
    // Each length travels in one byte, hence the limit of 255; an empty password passes. A failure
    // here calls done_ before openSocks5Tunnel returns, with nothing written to the proxy.
    if (credentials_ && (credentials_->username.empty() || credentials_->username.size() > 255 ||
                         credentials_->password.size() > 255)) {
      return fail("invalid username/password");
    }
    // The second byte counts the methods that follow: 5, 1, 0 without credentials, or 5, 2, 0, 2
    // with them, which leaves the choice to the proxy.
    std::vector<std::uint8_t> greeting{kVersion, 1, kNoAuthentication};
    if (credentials_) greeting = {kVersion, 2, kNoAuthentication, kUsernamePassword};
    write(std::move(greeting), &Socks5Tunnel::readChoice);
  }

 private:
  using Step = void (Socks5Tunnel::*)();

  void readChoice() { read(2, &Socks5Tunnel::onChoice); }

  void onChoice() {
    if (in_[0] != kVersion) return fail(fmt::format("unexpected protocol version {}", in_[0]));
    if (in_[1] == kNoAcceptableMethod) return fail("no acceptable authentication methods");
    // A proxy that picks username/password without having been offered it falls through to the
    // unsupported-method failure below, so sendLogin can rely on credentials_ being set.
    if (in_[1] == kUsernamePassword && credentials_) return sendLogin();
    if (in_[1] != kNoAuthentication) {
      return fail(fmt::format("unsupported authentication method {}", in_[1]));
    }
    sendConnect();
  }

  void sendLogin() {
    const std::string& username = credentials_->username;
    const std::string& password = credentials_->password;
    std::vector<std::uint8_t> login;
    login.reserve(3 + username.size() + password.size());
    login.push_back(1);  // version of the username/password exchange
    // The cast loses nothing, as start() has limited both lengths to 255. User "ab" with password
    // "c" gives 1, 2, 'a', 'b', 1, 'c'.
    login.push_back(static_cast<std::uint8_t>(username.size()));
    for (char c : username) login.push_back(static_cast<std::uint8_t>(c));
    login.push_back(static_cast<std::uint8_t>(password.size()));
    for (char c : password) login.push_back(static_cast<std::uint8_t>(c));
    write(std::move(login), &Socks5Tunnel::readVerdict);
  }

  void readVerdict() { read(2, &Socks5Tunnel::onVerdict); }

  void onVerdict() {
    if (in_[1] != 0) return fail("username/password authentication failed");
    sendConnect();
  }

  void sendConnect() {
    std::vector<std::uint8_t> request{kVersion, kConnect, 0};
    boost::system::error_code notAnAddress;
    const auto address = net::ip::make_address(host_, notAnAddress);
    if (!notAnAddress && address.is_v4()) {
      request.push_back(kIpv4);
      for (auto byte : address.to_v4().to_bytes()) request.push_back(byte);
    } else if (!notAnAddress) {
      request.push_back(kIpv6);
      for (auto byte : address.to_v6().to_bytes()) request.push_back(byte);
    } else {
      if (host_.size() > 255) return fail("host name too long");
      request.push_back(kDomainName);
      request.push_back(static_cast<std::uint8_t>(host_.size()));
      request.insert(request.end(), host_.begin(), host_.end());
    }
    // The port goes high byte first: 8080 is sent as 0x1f, 0x90.
    request.push_back(static_cast<std::uint8_t>(port_ >> 8));
    request.push_back(static_cast<std::uint8_t>(port_ & 0xff));
    write(std::move(request), &Socks5Tunnel::readReply);
  }

  void readReply() { read(4, &Socks5Tunnel::onReply); }

  void onReply() {
    if (in_[0] != kVersion) return fail(fmt::format("unexpected protocol version {}", in_[0]));
    if (in_[1] != 0) return fail(replyText(in_[1]));
    // The bound address that follows is of no use to us, but must be consumed.
    if (in_[3] == kIpv4) return read(4 + 2, &Socks5Tunnel::onBoundAddress);
    if (in_[3] == kIpv6) return read(16 + 2, &Socks5Tunnel::onBoundAddress);
    if (in_[3] == kDomainName) return read(1, &Socks5Tunnel::onBoundNameLength);
    fail(fmt::format("unknown address type {}", in_[3]));
  }

  // A two-byte port follows the name, so a length of 9 reads 11 more bytes. Any left unread would
  // be taken for the first bytes from the target.
  void onBoundNameLength() { read(std::size_t{in_[0]} + 2, &Socks5Tunnel::onBoundAddress); }

  void onBoundAddress() { done_(success()); }

  // The completion of one read or write: on to `next`, or the end of the exchange on an error.
  auto continueWith(Step next) {
    // The captured shared_ptr keeps the tunnel and its buffers alive until the handler has run.
    // When a step starts no further operation, the last reference goes and the tunnel is
    // destroyed.
    return [self = shared_from_this(), next](boost::system::error_code error, std::size_t) {
      if ((error = self->deadline_.outcome(error))) return self->fail(describe(error));
      ((*self).*next)();
    };
  }

  void write(std::vector<std::uint8_t> bytes, Step next) {
    // Held in a member because async_write does not copy the bytes: they must stay in place until
    // it completes.
    out_ = std::move(bytes);
    net::async_write(socket_, net::buffer(out_), continueWith(next));
  }

  void read(std::size_t size, Step next) {
    // async_read completes without an error only when in_ is full, so the next step may index up
    // to size - 1 unchecked.
    in_.assign(size, 0);
    net::async_read(socket_, net::buffer(in_), continueWith(next));
  }

  void fail(std::string_view why) { done_(errorf("{}: {}", prefix_, why)); }

  // Both references must outlive the tunnel; host_ owns its text, since the caller's string_view
  // may be gone after the first step.
  net::ip::tcp::socket& socket_;
  const DialDeadline& deadline_;
  const decltype(Proxy::credentials) credentials_;
  const std::string host_;
  const std::uint16_t port_;
  const std::string prefix_;
  TunnelDone done_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> in_;
};

}  // namespace

void openSocks5Tunnel(net::ip::tcp::socket& socket, const DialDeadline& deadline,
                      const Proxy& proxy, std::string_view host, std::uint16_t port,
                      TunnelDone done) {
  // start() needs an object already owned by a shared_ptr, because its first write calls
  // shared_from_this(). Once it returns, only the pending handler keeps the tunnel alive.
  std::make_shared<Socks5Tunnel>(socket, deadline, proxy, host, port, std::move(done))->start();
}

}  // namespace mesh::websocket
