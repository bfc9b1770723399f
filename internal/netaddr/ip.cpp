// Strict address text in both directions: the parser refuses everything that is not a plain
// IPv4 or IPv6 address (the C library's inet_pton would let some of it through, and
// inet_aton far more), and the printer writes the one canonical form.
#include "netaddr/netaddr.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace mesh::netaddr {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One field of dotted decimal: 1 to 3 digits, no leading zero, at most 255.
bool parseOctet(std::string_view field, std::uint8_t& out) {
  if (field.empty() || field.size() > 3 || (field.size() > 1 && field[0] == '0')) {
    return false;
  }
  int value = 0;
  for (char c : field) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value > 255) return false;
  out = static_cast<std::uint8_t>(value);
  return true;
}

// Exactly four fields separated by dots, written to out[0..3].
bool parseIPv4(std::string_view text, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) return false;
    if (!parseOctet(text.substr(0, dot), out[i])) return false;
    text = i < 3 ? text.substr(dot + 1) : std::string_view{};
  }
  return true;
}

// RFC 4291 text forms: up to eight groups of 1-4 hex digits, one "::" standing for one or more
// zero groups, and an optional dotted IPv4 tail that fills the last 32 bits.
bool parseIPv6(std::string_view text, std::array<std::uint8_t, 16>& out) {
  out.fill(0);
  int ellipsis = -1;  // byte index where "::" stands
  int filled = 0;     // bytes written so far
  if (text.starts_with("::")) {
    ellipsis = 0;
    text.remove_prefix(2);
  }
  while (!text.empty() && filled < 16) {
    std::size_t digits = 0;
    unsigned group = 0;
    while (digits < text.size() && hexValue(text[digits]) >= 0) {
      group = group * 16 + static_cast<unsigned>(hexValue(text[digits]));
      if (++digits > 4) return false;
    }
    if (digits == 0) return false;
    if (digits < text.size() && text[digits] == '.') {
      if ((ellipsis < 0 && filled != 12) || filled > 12) return false;
      if (!parseIPv4(text, out.data() + filled)) return false;
      filled += 4;
      text = {};
      break;
    }
    out[static_cast<std::size_t>(filled)] = static_cast<std::uint8_t>(group >> 8);
    out[static_cast<std::size_t>(filled) + 1] = static_cast<std::uint8_t>(group);
    filled += 2;
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text[0] != ':' || text.size() == 1) return false;
    text.remove_prefix(1);
    if (text[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = filled;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return false;
  if (filled < 16) {
    if (ellipsis < 0) return false;
    int gap = 16 - filled;
    std::copy_backward(out.begin() + ellipsis, out.begin() + filled, out.begin() + 16);
    std::fill(out.begin() + ellipsis, out.begin() + ellipsis + gap, 0);
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

bool isMapped(const std::array<std::uint8_t, 16>& bytes) {
  return std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

std::string dotted(const std::uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// RFC 5952: lowercase, no leading zeros, the longest run of two or more zero groups (the first
// one on a tie) written as "::".
std::string compressedIPv6(const std::array<std::uint8_t, 16>& bytes) {
  unsigned groups[8];
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  if (bestLength < 2) bestStart = -1;
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    text += fmt::format("{:x}", groups[i]);
  }
  return text;
}

}  // namespace

std::optional<IP> parseIP(std::string_view text) {
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    if (!parseIPv4(text, ip.bytes.data())) return std::nullopt;
    ip.family = AF_INET;
    return ip;
  }
  if (!parseIPv6(text, ip.bytes)) return std::nullopt;
  ip.family = AF_INET6;
  return unmap(ip);
}

bool isLoopback(const IP& ip) {
  const IP plain = unmap(ip);
  if (plain.family == AF_INET) return plain.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kIPv6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  return plain.family == AF_INET6 && plain.bytes == kIPv6Loopback;
}

IP unmap(const IP& ip) {
  if (ip.family != AF_INET6 || !isMapped(ip.bytes)) return ip;
  IP v4;
  v4.family = AF_INET;
  std::copy_n(ip.bytes.begin() + 12, 4, v4.bytes.begin());
  return v4;
}

IP mapToIPv6(const IP& ip) {
  if (ip.family != AF_INET) return ip;
  IP v6;
  v6.family = AF_INET6;
  std::copy_n(kMappedPrefix, sizeof kMappedPrefix, v6.bytes.begin());
  std::copy_n(ip.bytes.begin(), 4, v6.bytes.begin() + 12);
  return v6;
}

std::string toString(const IP& ip) {
  switch (ip.family) {
    case AF_INET:
      return dotted(ip.bytes.data());
    case AF_INET6:
      return isMapped(ip.bytes) ? dotted(ip.bytes.data() + 12) : compressedIPv6(ip.bytes);
    default:
      return "<nil>";
  }
}

std::string toString(const std::optional<IP>& ip) { return ip ? toString(*ip) : "<nil>"; }

}  // namespace mesh::netaddr
