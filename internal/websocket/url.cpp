#include "websocket/url.h"

#include "netaddr/netaddr.h"

#include <algorithm>
#include <cctype>

namespace mesh::websocket {

namespace {

// The prefix must be given in lower case, since only the text's characters are lowered before
// comparing.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lowered, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == lowered;
         });
}

}  // namespace

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  // The host must come without brackets, as WsUrl::host does: "::1" and 80 give "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<WsUrl> parseUrl(std::string_view url) {
  WsUrl parsed;
  parsed.secure = startsWithIgnoringCase(url, "wss://");
  if (!parsed.secure && !startsWithIgnoringCase(url, "ws://")) {
    return Error("websocket: malformed ws or wss URL");
  }
  if (parsed.secure) parsed.port = 443;
  std::string_view rest = url.substr(parsed.secure ? 6 : 5);
  const auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  // Credentials in the URL are not used; the Host header never carries them.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  // Taken before brackets and port are split off, so "[::1]:9000" stays whole here while host
  // becomes "::1".
  parsed.hostHeader = std::string(authority);
  std::string_view hostPart = authority;
  std::string_view portPart;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return errorf("parse \"{}\": missing ']' in host", url);
    }
    hostPart = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return errorf("parse \"{}\": invalid port \"{}\" after host", url, after);
      portPart = after.substr(1);
      hasPort = true;
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostPart = authority.substr(0, colon);
    portPart = authority.substr(colon + 1);
    hasPort = true;
  }
  if (hostPart.empty()) return Error("websocket: malformed ws or wss URL");
  parsed.host = std::string(hostPart);
  // "host:" (an empty port) means the default port, as in any URL.
  if (hasPort && !portPart.empty()) {
    const auto port = netaddr::parsePort(portPart);
    if (!port) return errorf("parse \"{}\": invalid port \":{}\" after host", url, portPart);
    parsed.port = *port;
  }

  if (auto fragment = tail.find('#'); fragment != std::string_view::npos) {
    tail = tail.substr(0, fragment);
  }
  if (tail.starts_with("/")) tail.remove_prefix(1);
  parsed.target.reserve(tail.size() + 1);
  parsed.target.push_back('/');
  parsed.target.append(tail.data(), tail.size());
  return parsed;
}

}  // namespace mesh::websocket
