// The parts of a "ws://host[:port]/path" or "wss://host[:port]/path" URL that a dial needs.
#pragma once

#include "errors/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace mesh::websocket {

struct WsUrl {
  bool secure = false;      // wss://: WebSocket over TLS
  std::string hostHeader;   // the address part exactly as written, e.g. "[::1]:8080" or "example"
  std::string host;         // the host to reach, without brackets
  std::uint16_t port = 80;  // 443 for wss:// when none is written
  std::string target;       // path and query, "/" when the URL has none
};

// Parses a ws:// or wss:// URL.
Result<WsUrl> parseUrl(std::string_view url);

// "host:port" with an IPv6 host in brackets, the way addresses are shown in error texts and
// requested from proxies.
std::string joinHostPort(std::string_view host, std::uint16_t port);

}  // namespace mesh::websocket
