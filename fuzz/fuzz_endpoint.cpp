// Endpoint and address texts, without the resolver: the host:port split that resolveUDPAddr
// starts with, the strict address parser and the CIDR parser. Whatever parses must print in a
// form that parses back to the same value, and the split must cut the text without losing any
// of it.
#include "netaddr/netaddr.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace mesh::netaddr;

void check(bool condition) {
  if (!condition) std::abort();
}

std::optional<std::uint16_t> decimalPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(std::string(text));
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

void checkAddress(std::string_view text) {
  const std::optional<IP> ip = parseIP(text);
  if (!ip) return;
  check(ip->family == AF_INET || ip->family == AF_INET6);
  check(ip->scopeId == 0);
  const std::string printed = toString(*ip);
  const std::optional<IP> again = parseIP(printed);
  check(again.has_value() && *again == *ip);
  check(toString(*again) == printed);
}

void checkPrefix(std::string_view text) {
  const auto prefix = parseCIDR(text);
  if (!prefix.ok()) return;
  check(prefix->bits >= 0 && prefix->bits <= (prefix->ip.family == AF_INET ? 32 : 128));
  const std::string printed = toString(*prefix);
  const auto again = parseCIDR(printed);
  check(again.ok() && *again == *prefix);
  check(toString(*again) == printed);
}

void checkHostPort(std::string_view text) {
  const auto parts = splitHostPort(text);
  if (!parts.ok()) return;
  // The pieces are the text itself, minus the colon and any brackets.
  const std::string joined = parts->bracketed
                                 ? "[" + std::string(parts->host) + "]:" + std::string(parts->port)
                                 : std::string(parts->host) + ":" + std::string(parts->port);
  check(joined == text);
  check(parts->port.find(':') == std::string_view::npos);
  if (!parts->bracketed) check(parts->host.find(':') == std::string_view::npos);

  // A literal with a decimal port is what resolveUDPAddr takes without asking anyone; its
  // printed form must split and parse back to the same endpoint.
  const std::optional<std::uint16_t> port = decimalPort(parts->port);
  const std::optional<IP> ip = parseIP(parts->host);
  if (!port || !ip) return;
  const UDPAddr endpoint{unmap(*ip), *port};
  const std::string printed = toString(endpoint);  // the split's views point into it
  const auto printedParts = splitHostPort(printed);
  check(printedParts.ok());
  check(parseIP(printedParts->host) == endpoint.ip);
  check(decimalPort(printedParts->port) == endpoint.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkAddress(text);
  checkPrefix(text);
  checkHostPort(text);
  return 0;
}
