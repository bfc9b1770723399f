#include "websocket/proxy_config.h"

#include "netaddr/netaddr.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace mesh::websocket {

namespace {

// NO_PROXY compares addresses in their 16-byte form, so that an IPv4 host is also matched by a
// range written as IPv4-mapped IPv6 ("::ffff:10.0.0.0/104"), and the other way round.
bool inRange(const netaddr::Prefix& range, const netaddr::IP& ip) {
  const netaddr::Prefix mapped{netaddr::mapToIPv6(range.ip),
                               range.ip.family == AF_INET ? range.bits + 96 : range.bits};
  return netaddr::contains(mapped, netaddr::mapToIPv6(ip));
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

// Does one NO_PROXY entry (already trimmed and lowercased) exclude host:port?
bool excludes(std::string_view entry, std::string_view host, const std::optional<netaddr::IP>& ip,
              std::string_view port) {
  if (entry == "*") return true;
  // CIDR ranges: "10.0.0.0/8", "fd00::/8".
  if (entry.find('/') != std::string_view::npos) {
    // The length is checked against the family the text names (parseCIDR) before the range is
    // widened to the IPv6 form, where an out-of-range length could match everything.
    auto range = netaddr::parseCIDR(entry);
    return range.ok() && ip && inRange(*range, *ip);
  }
  const netaddr::HostPort entryParts = netaddr::splitHostOptionalPort(entry);
  std::string_view entryHost = entryParts.host;
  const std::string_view entryPort = entryParts.port;
  if (entryHost.empty()) return false;
  if (!entryPort.empty() && entryPort != port) return false;
  if (auto entryIp = netaddr::parseIP(entryHost)) return ip && *entryIp == *ip;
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
  const auto ip = netaddr::parseIP(lowered);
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
  const netaddr::HostPort address = netaddr::splitHostOptionalPort(rest);
  const std::string_view host = address.host;
  const std::string_view port = address.port;
  if (host.empty()) return invalid("no host");
  proxy.host = std::string(host);
  proxy.port = defaultPort;
  if (!port.empty()) {
    const auto value = netaddr::parsePort(port);
    if (!value || *value == 0) return invalid(fmt::format("invalid port \"{}\"", port));
    proxy.port = *value;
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

ProxyEnvironment ProxyEnvironment::fromProcess(bool secure) {
  return {secure ? firstSet("HTTPS_PROXY", "https_proxy") : firstSet("HTTP_PROXY", "http_proxy"),
          firstSet("NO_PROXY", "no_proxy")};
}

Result<std::optional<Proxy>> chooseProxy(const ProxyEnvironment& environment, std::string_view host,
                                         std::uint16_t port) {
  const std::string_view setting = trim(environment.proxy);
  if (setting.empty()) return std::optional<Proxy>();
  if (lower(host) == "localhost") return std::optional<Proxy>();
  if (auto ip = netaddr::parseIP(host); ip && netaddr::isLoopback(*ip)) {
    return std::optional<Proxy>();
  }
  if (excluded(environment.noProxy, host, port)) return std::optional<Proxy>();
  MESH_ASSIGN_OR_RETURN(Proxy proxy, parseProxy(setting));
  return std::optional<Proxy>(std::move(proxy));
}

}  // namespace mesh::websocket
