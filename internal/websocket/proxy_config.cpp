#include "websocket/proxy_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace mesh::websocket {

namespace {

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6, so both compare alike).
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<IpAddress> parseIp(std::string_view text) {
  std::string copy(text);
  IpAddress ip;
  in_addr v4{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool isLoopback(const IpAddress& ip) {
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.v4 ||
      (std::all_of(ip.bytes.begin(), ip.bytes.begin() + 10, [](auto b) { return b == 0; }) &&
       ip.bytes[10] == 0xff && ip.bytes[11] == 0xff)) {
    return ip.bytes[12] == 127;
  }
  return ip.bytes == kV6Loopback;
}

bool prefixMatches(const IpAddress& network, unsigned bits, const IpAddress& ip) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((network.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// Splits "host:port", "[v6]:port", "host" or "v6" into host and port ("" when none).
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return {text, ""};
    std::string_view rest = text.substr(close + 1);
    return {text.substr(1, close - 1), rest.starts_with(":") ? rest.substr(1) : ""};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// Does one NO_PROXY entry (already trimmed and lowercased) exclude host:port?
bool excludes(std::string_view entry, std::string_view host, const std::optional<IpAddress>& ip,
              std::string_view port) {
  if (entry == "*") return true;
  // CIDR ranges: "10.0.0.0/8", "fd00::/8".
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto network = parseIp(entry.substr(0, slash));
    unsigned bits = 0;
    std::string_view digits = entry.substr(slash + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (!network || error != std::errc() || end != digits.data() + digits.size()) return false;
    // The length is checked against the family before it is shifted into the IPv6 form, where
    // an out-of-range length would otherwise wrap into one that matches everything.
    if (bits > (network->v4 ? 32u : 128u) || !ip) return false;
    if (network->v4) bits += 96;
    return prefixMatches(*network, bits, *ip);
  }
  auto [entryHost, entryPort] = splitHostPort(entry);
  if (entryHost.empty()) return false;
  if (!entryPort.empty() && entryPort != port) return false;
  if (auto entryIp = parseIp(entryHost)) return ip && entryIp->bytes == ip->bytes;
  // Domains: "example.com" matches itself and its subdomains, ".example.com" and
  // "*.example.com" only the subdomains.
  bool matchesItself = true;
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  if (entryHost.starts_with(".")) {
    matchesItself = false;
    entryHost.remove_prefix(1);
  }
  if (matchesItself && host == entryHost) return true;
  return host.size() > entryHost.size() && host.ends_with(entryHost) &&
         host[host.size() - entryHost.size() - 1] == '.';
}

bool excluded(std::string_view noProxy, std::string_view host, std::uint16_t port) {
  const std::string lowered = lower(host);
  const auto ip = parseIp(lowered);
  const std::string portText = std::to_string(port);
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    const std::string entry = lower(trim(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? "" : noProxy.substr(comma + 1);
    if (!entry.empty() && excludes(entry, lowered, ip, portText)) return true;
  }
  return false;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr ==
            text.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Result<Proxy> parseProxy(std::string_view setting) {
  auto invalid = [&](std::string_view why) {
    return errorf("invalid proxy address \"{}\": {}", setting, why);
  };
  std::string_view rest = setting;
  std::string scheme = "http";
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = lower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  }
  Proxy proxy{};
  std::uint16_t defaultPort = 0;
  if (scheme == "http") {
    proxy.kind = Proxy::Kind::httpConnect;
    defaultPort = 80;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    proxy.kind = Proxy::Kind::socks5;
    defaultPort = 1080;
  } else {
    return errorf("proxy: unknown scheme: {}", scheme);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    proxy.credentials = ProxyCredentials{
        percentDecode(userinfo.substr(0, colon)),
        colon == std::string_view::npos ? "" : percentDecode(userinfo.substr(colon + 1))};
  }
  auto [host, port] = splitHostPort(rest);
  if (host.empty()) return invalid("no host");
  proxy.host = std::string(host);
  proxy.port = defaultPort;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return invalid(fmt::format("invalid port \"{}\"", port));
    }
    proxy.port = static_cast<std::uint16_t>(value);
  }
  return proxy;
}

std::string firstSet(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
  return {firstSet("HTTP_PROXY", "http_proxy"), firstSet("NO_PROXY", "no_proxy")};
}

Result<std::optional<Proxy>> chooseProxy(const ProxyEnvironment& environment, std::string_view host,
                                         std::uint16_t port) {
  const std::string_view setting = trim(environment.httpProxy);
  if (setting.empty()) return std::optional<Proxy>();
  if (lower(host) == "localhost") return std::optional<Proxy>();
  if (auto ip = parseIp(host); ip && isLoopback(*ip)) return std::optional<Proxy>();
  if (excluded(environment.noProxy, host, port)) return std::optional<Proxy>();
  auto proxy = parseProxy(setting);
  if (!proxy) return proxy.error();
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace mesh::websocket
