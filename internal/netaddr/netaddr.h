// Address parsing and formatting: textual IPv4/IPv6 addresses, CIDR prefixes and UDP endpoints
// (host:port, resolved through the host's resolver). Pure functions on text; the resolver is the
// only part that reaches outside the process.
#pragma once

#include "errors/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mesh::netaddr {

// An IPv4 or IPv6 address. IPv4 addresses are kept in 4-byte form (family AF_INET, the first four
// bytes of `bytes`); an IPv4-mapped IPv6 address (::ffff:a.b.c.d) given as text becomes the IPv4
// address, so that it prints and is used as IPv4.
struct IP {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scopeId = 0;  // IPv6 zone as an interface index, endpoints only
  bool operator==(const IP&) const = default;
};

// Strict address text: IPv4 as exactly four decimal fields 0-255 without leading zeros, IPv6 in
// any RFC 4291 form (either letter case, "::", dotted IPv4 tail). No zone, no prefix length, no
// white space. Anything else gives nullopt.
std::optional<IP> parseIP(std::string_view text);

// Dotted decimal for IPv4, RFC 5952 compressed form for IPv6 (an IPv4-mapped IPv6 address prints
// as dotted decimal).
std::string toString(const IP& ip);
// "<nil>" for no address.
std::string toString(const std::optional<IP>& ip);

// An IPv4-mapped IPv6 address as IPv4; any other address unchanged.
IP unmap(const IP& ip);
// An IPv4 address in its IPv4-mapped IPv6 form (::ffff:a.b.c.d); an IPv6 address unchanged.
IP mapToIPv6(const IP& ip);

// 127.0.0.0/8 (also in its IPv4-mapped IPv6 form) or ::1.
bool isLoopback(const IP& ip);

// A network: the address masked to its prefix length.
struct Prefix {
  IP ip;  // family AF_INET (bits <= 32) or AF_INET6 (bits <= 128), host bits zero
  int bits = 0;
  bool operator==(const Prefix&) const = default;
};

// CIDR text "address/length"; the address as parseIP takes it (IPv4 in IPv6-mapped form stays
// IPv6 here, as the text says), the length decimal and within the family's bit count.
// Error text: "invalid CIDR address: <text>".
Result<Prefix> parseCIDR(std::string_view text);
// "10.0.0.0/24", "fd00::/64"; a mapped IPv6 network keeps its IPv6 form ("::ffff:10.0.0.0/104").
std::string toString(const Prefix& prefix);

// CIDR text that names its network exactly: parseCIDR takes it, no host bits are set and the
// length has no leading zeros. `ip` reads "10.0.0.0/010" as /8 and silently drops host bits, so
// only such text installs the very prefix that was checked.
bool isCanonicalCIDR(std::string_view text);

// Whether `ip` lies in `prefix`. Families are not mixed: a route to an IPv6 network never carries
// IPv4 traffic, so an IPv4 address is in no IPv6 network, mapped or not.
bool contains(const Prefix& prefix, const IP& ip);
// Whether `inner` lies wholly in `outer` (the same family, no shorter, inside it).
bool contains(const Prefix& outer, const Prefix& inner);
// Whether two networks share an address: one of them holds the other.
bool overlaps(const Prefix& a, const Prefix& b);

// A UDP endpoint. An empty host (":51820") gives no address and a port.
struct UDPAddr {
  std::optional<IP> ip;
  std::uint16_t port = 0;
  bool operator==(const UDPAddr&) const = default;
};

// The pure first step of resolveUDPAddr: host:port split at the last colon; an IPv6 host must
// stand in square brackets (dropped from `host`). Nothing is looked up. The views point into
// `text`.
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
};
Result<HostPort> splitHostPort(std::string_view text);
// The lenient form of URLs and NO_PROXY entries, where the port may be left out: "host:port",
// "[v6]:port", "[v6]", "host" and a bare "v6" (more than one colon: no port). Never fails; an
// unclosed bracket leaves the whole text as the host, text after "]" that is not ":port" is
// ignored, and a missing port is "".
HostPort splitHostOptionalPort(std::string_view text);

// A port as decimal digits, 0-65535: no sign, no blanks, nothing after the digits, not empty.
std::optional<std::uint16_t> parsePort(std::string_view digits);

// host:port, an IPv6 literal in brackets (optionally with a %zone), the port decimal 0-65535 or a
// service name from the services database; a host that is not a literal is resolved through the
// host's resolver (hosts file and DNS), taking the first IPv4 address, else the first address.
Result<UDPAddr> resolveUDPAddr(std::string_view hostport);
// A peer's endpoint: resolveUDPAddr's rules, and both a host and a port must be given. A device
// cannot send to "198.51.100.7:" or ":51820", and would refuse the whole request for one of them.
// Error texts: "address <text>: missing port in address", "address <text>: missing host in
// address", or resolveUDPAddr's.
Result<UDPAddr> resolveEndpoint(std::string_view hostport);
// "192.0.2.1:51820", "[fd00::1]:51820", "[fe80::1%eth0]:51820", ":51820".
std::string toString(const UDPAddr& addr);

}  // namespace mesh::netaddr
