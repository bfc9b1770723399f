// CIDR text: "address/length", the address masked to the length.
#include "netaddr/netaddr.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>

namespace mesh::netaddr {
namespace {

// Decimal digits only; leading zeros are allowed, a sign is not. Values past 999 are all
// too large for any family, so longer texts stop counting there.
std::optional<int> parseLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + (c - '0'), 1000);
  }
  return value;
}

void maskHostBits(IP& ip, int bits) {
  const int byteCount = ip.family == AF_INET ? 4 : 16;
  for (int i = 0; i < byteCount; ++i) {
    const int kept = std::clamp(bits - 8 * i, 0, 8);
    ip.bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xff00 >> kept);
  }
}

}  // namespace

Result<Prefix> parseCIDR(std::string_view text) {
  auto invalid = [&] { return errorf("invalid CIDR address: {}", text); };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  const std::string_view addressText = text.substr(0, slash);
  std::optional<IP> ip = parseIP(addressText);
  std::optional<int> bits = parseLength(text.substr(slash + 1));
  if (!ip || !bits) return invalid();
  // The text decides the family: an IPv4-mapped address written in IPv6 form is an IPv6 network.
  if (addressText.find(':') != std::string_view::npos) *ip = mapToIPv6(*ip);
  if (*bits > (ip->family == AF_INET ? 32 : 128)) return invalid();
  maskHostBits(*ip, *bits);
  return Prefix{*ip, *bits};
}

std::string toString(const Prefix& prefix) {
  // A mapped network keeps its IPv6 form so that the text reads back as the same network.
  if (prefix.ip.family == AF_INET6 && unmap(prefix.ip).family == AF_INET) {
    return fmt::format("::ffff:{}/{}", toString(prefix.ip), prefix.bits);
  }
  return fmt::format("{}/{}", toString(prefix.ip), prefix.bits);
}

bool isCanonicalCIDR(std::string_view text) {
  Result<Prefix> prefix = parseCIDR(text);
  if (!prefix) return false;
  const std::size_t slash = text.find('/');
  if (text.substr(slash + 1) != std::to_string(prefix->bits)) return false;
  std::optional<IP> written = parseIP(text.substr(0, slash));
  return written && unmap(*written) == unmap(prefix->ip);
}

bool contains(const Prefix& prefix, const IP& ip) {
  if (prefix.ip.family != ip.family) return false;
  IP masked = ip;
  masked.scopeId = 0;
  maskHostBits(masked, prefix.bits);
  return masked == prefix.ip;
}

bool contains(const Prefix& outer, const Prefix& inner) {
  return outer.bits <= inner.bits && contains(outer, inner.ip);
}

bool overlaps(const Prefix& a, const Prefix& b) { return contains(a, b) || contains(b, a); }

}  // namespace mesh::netaddr
