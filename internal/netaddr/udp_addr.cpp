// UDP endpoints as host:port. Literals are taken as they are; names go to the host's resolver
// on every call (nothing is cached, so a changed name is seen at the next peer list).
#include "netaddr/netaddr.h"

#include "errors/errno_text.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

namespace mesh::netaddr {

// For "[fd00::1]:51820" the bracket closes at index 8 and the last colon is at 9, which gives host
// fd00::1 and port 51820. A colon must exist before text[0] is read, so empty input has already
// failed by then.
Result<HostPort> splitHostPort(std::string_view text) {
  auto fail = [&](std::string_view why) {
    // Empty input has nothing to quote, so the reason stands alone.
    return text.empty() ? Error(std::string(why)) : errorf("address {}: {}", text, why);
  };
  const std::size_t lastColon = text.rfind(':');
  if (lastColon == std::string_view::npos) return fail("missing port in address");
  HostPort parts;
  // Where the scans for stray brackets begin; a bracketed host moves both past its own pair.
  std::size_t noOpenFrom = 0, noCloseFrom = 0;
  if (text[0] == '[') {
    const std::size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // Must precede the next test, which reads the character after the bracket.
    if (end + 1 == text.size()) return fail("missing port in address");
    if (end + 1 != lastColon) {
      // In "[fd00::1]:5:1" a colon follows the bracket but is not the last one; in
      // "[fd00::1]51820" the last colon is inside the brackets.
      return fail(text[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    parts.host = text.substr(1, end - 1);
    parts.bracketed = true;
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    parts.host = text.substr(0, lastColon);
    // "fd00::1:51820" leaves fd00::1 here; without brackets nothing tells which colon starts the
    // port.
    if (parts.host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (text.find('[', noOpenFrom) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (text.find(']', noCloseFrom) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  parts.port = text.substr(lastColon + 1);
  return parts;
}

HostPort splitHostOptionalPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return {text, "", false};
    std::string_view rest = text.substr(close + 1);
    return {text.substr(1, close - 1), rest.starts_with(":") ? rest.substr(1) : "", true};
  }
  const auto colon = text.rfind(':');
  // Different first and last colons mean a bare IPv6 address, taken whole.
  if (colon == std::string_view::npos || text.find(':') != colon) return {text, "", false};
  return {text.substr(0, colon), text.substr(colon + 1), false};
}

// from_chars on an unsigned type takes neither a sign nor a leading blank, reports overflow
// through its error, and stops at the first non-digit, so comparing stop with end refuses "8x".
// Leading zeros pass: "00443" is 443.
std::optional<std::uint16_t> parsePort(std::string_view digits) {
  unsigned value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || error != std::errc() || stop != end || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

namespace {

// A decimal port, or a name from the services database. An empty port is port 0.
Result<std::uint16_t> lookupPort(std::string_view port) {
  if (port.empty()) return std::uint16_t{0};
  // All-digit text never reaches the services database, so 65536 is an invalid port, whereas "-1"
  // is looked up as a name.
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const auto number = parsePort(port);
    if (!number) return errorf("address {}: invalid port", port);
    return *number;
  }
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  std::vector<char> buffer(1024);
  // ERANGE means the buffer was too small for the entry, so the call is repeated with twice the
  // room.
  while (getservbyname_r(name.c_str(), "udp", &entry, buffer.data(), buffer.size(), &found) ==
         ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return errorf("lookup udp/{}: unknown port", port);
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// A zone names an interface; a number is taken as an index; anything else gives no scope.
std::uint32_t zoneIndex(const std::string& zone) {
  if (unsigned index = if_nametoindex(zone.c_str()); index != 0) return index;
  std::uint32_t value = 0;
  for (char c : zone) {
    if (c < '0' || c > '9' || value > 0xffffffffu / 10) return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// An address literal, IPv6 possibly with "%zone".
std::optional<IP> parseLiteral(std::string_view host) {
  const std::size_t percent = host.find('%');
  if (percent == std::string_view::npos) return parseIP(host);
  const std::string_view zone = host.substr(percent + 1);
  std::optional<IP> ip = parseIP(host.substr(0, percent));
  if (!ip || zone.empty() || host.substr(0, percent).find(':') == std::string_view::npos) {
    return std::nullopt;
  }
  // An IPv4-mapped literal is used as IPv4, where a zone means nothing.
  if (ip->family == AF_INET6) ip->scopeId = zoneIndex(std::string(zone));
  return ip;
}

// Socket addresses hold their bytes in network order, the order IP keeps, so a plain copy is
// enough. Unmapping here makes a mapped answer count as IPv4 when lookupHost picks.
std::optional<IP> fromSockaddr(const sockaddr* address) {
  IP ip;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), &v4->sin_addr, 4);
    return ip;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    ip.family = AF_INET6;
    std::memcpy(ip.bytes.data(), &v6->sin6_addr, 16);
    ip.scopeId = v6->sin6_scope_id;
    return unmap(ip);
  }
  return std::nullopt;
}

// The first IPv4 address of the name, else its first address. A bracketed name asks for IPv6
// first instead, the way a bracketed host reads.
Result<IP> lookupHost(const std::string& host, bool preferIPv6) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (status != 0) {
    if (status == EAI_NONAME || status == EAI_NODATA) {
      return errorf("lookup {}: no such host", host);
    }
    if (status == EAI_SYSTEM) return errorf("lookup {}: {}", host, errnoText(errno));
    return errorf("lookup {}: {}", host, gai_strerror(status));
  }
  // Frees the list on each return below; made after the status check, since a failed call yields
  // no list.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  std::optional<IP> first, preferred;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    std::optional<IP> ip = fromSockaddr(entry->ai_addr);
    if (!ip) continue;
    if (!first) first = ip;
    if (!preferred && (ip->family == AF_INET) != preferIPv6) preferred = ip;
  }
  if (preferred) return *preferred;
  if (first) return *first;
  return errorf("lookup {}: no such host", host);
}

// An index without an interface prints as a number, which zoneIndex can read back.
std::string zoneName(std::uint32_t scopeId) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(scopeId, name) != nullptr) return name;
  return std::to_string(scopeId);
}

}  // namespace

Result<UDPAddr> resolveUDPAddr(std::string_view hostport) {
  MESH_ASSIGN_OR_RETURN(HostPort parts, splitHostPort(hostport));
  UDPAddr address;
  // The port comes before the host, so a bad port fails without a name lookup.
  MESH_ASSIGN_OR_RETURN(address.port, lookupPort(parts.port));
  if (parts.host.empty()) return address;
  address.ip = parseLiteral(parts.host);
  if (address.ip) return address;
  MESH_ASSIGN_OR_RETURN(address.ip, lookupHost(std::string(parts.host), parts.bracketed));
  return address;
}

Result<UDPAddr> resolveEndpoint(std::string_view hostport) {
  MESH_ASSIGN_OR_RETURN(HostPort parts, splitHostPort(hostport));
  if (parts.port.empty()) return errorf("address {}: missing port in address", hostport);
  if (parts.host.empty()) return errorf("address {}: missing host in address", hostport);
  return resolveUDPAddr(hostport);
}

std::string toString(const UDPAddr& addr) {
  if (!addr.ip) return fmt::format(":{}", addr.port);
  std::string host = toString(*addr.ip);
  if (addr.ip->scopeId != 0) {
    host += '%';
    host += zoneName(addr.ip->scopeId);
  }
  // A mapped address prints dotted, so the printed text rather than the family decides on
  // brackets.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, addr.port);
  return fmt::format("{}:{}", host, addr.port);
}

}  // namespace mesh::netaddr
