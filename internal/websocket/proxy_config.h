// Which proxy, if any, the control connection goes through: the proxy that the environment names
// for the URL's scheme (ws://: HTTP_PROXY, then http_proxy; wss://: HTTPS_PROXY, then
// https_proxy) unless NO_PROXY/no_proxy excludes the target. Over a proxy, TLS runs end to end
// inside the tunnel.
// Pure: the environment is passed in, nothing touches the network.
#pragma once

#include "errors/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mesh::websocket {

struct ProxyEnvironment {
  std::string proxy;    // "http://[user:pass@]host:port", "socks5://..." or "socks5h://..."
  std::string noProxy;  // comma-separated exclusions

  // Reads HTTP_PROXY (or else http_proxy), for a secure URL HTTPS_PROXY (or else https_proxy),
  // and NO_PROXY (or else no_proxy).
  static ProxyEnvironment fromProcess(bool secure);
};

struct ProxyCredentials {
  std::string username;
  std::string password;
};

struct Proxy {
  enum class Kind { httpConnect, socks5 };
  Kind kind;
  std::string host;  // without brackets
  std::uint16_t port;
  std::optional<ProxyCredentials> credentials;
};

// The proxy for a connection to host:port (host without brackets), or nullopt to go direct.
// The host name "localhost" and loopback addresses are always reached directly. Fails when the
// proxy setting cannot be understood.
Result<std::optional<Proxy>> chooseProxy(const ProxyEnvironment& environment, std::string_view host,
                                         std::uint16_t port);

}  // namespace mesh::websocket
