// The rule for the controller's routes and overlay network (see route_bounds.h).
#include "client/route_bounds.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>

namespace mesh::client {
namespace {

// The result is a view into the caller's text and lives no longer than it. Text of nothing but
// white space gives an empty view; otherwise `last` is always found, since `first` was.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

netaddr::Prefix hostPrefix(const netaddr::IP& ip) {
  // Unmapping comes first because the prefix length, 32 or 128, is chosen by the resulting family.
  netaddr::IP address = netaddr::unmap(ip);
  address.scopeId = 0;
  return {address, address.family == AF_INET ? 32 : 128};
}

// The part of the rule that routes and the overlay share: what the network may not cover. For
// the overlay, the mesh interface's own addresses and routes in that very network are its own.
std::optional<std::string> refuseNetwork(const netaddr::Prefix& network, const RouteBounds& bounds,
                                         bool isOverlay) {
  for (const netaddr::IP& address : bounds.controllerAddresses) {
    if (netaddr::contains(network, netaddr::unmap(address))) {
      return "covers the controller's address";
    }
  }
  for (const netaddr::IP& address : bounds.proxyAddresses) {
    if (netaddr::contains(network, netaddr::unmap(address))) {
      return "covers the proxy's address";
    }
  }
  for (const netaddr::IP& address : bounds.host.dnsServers) {
    if (netaddr::contains(network, netaddr::unmap(address))) {
      return fmt::format("covers the host's DNS server {}", netaddr::toString(address));
    }
  }
  // Skipped for the overlay itself, which would otherwise be refused for overlapping the network
  // it already has when the agent registers again.
  if (!isOverlay && bounds.overlay && netaddr::overlaps(network, *bounds.overlay)) {
    return fmt::format("overlaps the overlay network {}", netaddr::toString(*bounds.overlay));
  }
  auto ownOverlay = [&](const std::string& device, const netaddr::Prefix& other) {
    return isOverlay && device == bounds.meshInterface && other == network;
  };
  for (const HostAddress& address : bounds.host.addresses) {
    if (ownOverlay(address.device, address.network)) continue;
    if (netaddr::overlaps(network, address.network)) {
      return fmt::format("overlaps the host's network {}", netaddr::toString(address.network));
    }
    if (netaddr::contains(network, address.local)) {
      return fmt::format("overlaps the host's network {}",
                         netaddr::toString(hostPrefix(address.local)));
    }
  }
  for (const HostRoute& route : bounds.host.routes) {
    // The default route is the host's way out, which every remote subnet narrows by design.
    if (route.destination.bits == 0 || ownOverlay(route.device, route.destination)) continue;
    // Routes listed as the agent's own do not block the same subnet when it is checked again. Both
    // the interface and the destination must match: the same destination on another device is
    // still a conflict.
    if (route.device == bounds.meshInterface &&
        std::find(bounds.ownRoutes.begin(), bounds.ownRoutes.end(), route.destination) !=
            bounds.ownRoutes.end()) {
      continue;
    }
    if (netaddr::overlaps(network, route.destination)) {
      return fmt::format("overlaps the host's route {}", netaddr::toString(route.destination));
    }
  }
  const bool inside =
      std::any_of(bounds.allowed.begin(), bounds.allowed.end(),
                  [&](const netaddr::Prefix& range) { return netaddr::contains(range, network); });
  if (!inside) {
    return "outside the allowed ranges";
  }
  return std::nullopt;
}

}  // namespace

// The IPv4 private ranges, the shared address space of carrier-grade NAT and the IPv6 unique local
// addresses.
std::vector<netaddr::Prefix> defaultAllowedRanges() {
  std::vector<netaddr::Prefix> ranges;
  for (const char* text :
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "fc00::/7"}) {
    ranges.push_back(netaddr::parseCIDR(text).value());
  }
  return ranges;
}

Result<std::vector<netaddr::Prefix>> parseAllowedRanges(const char* value) {
  // Unset and empty differ: a null value means the defaults, while an empty or blank one, like
  // "none", allows no range at all.
  if (value == nullptr) return defaultAllowedRanges();
  std::string_view text = trim(value);
  std::vector<netaddr::Prefix> ranges;
  if (text.empty() || text == "none") return ranges;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    auto range = netaddr::parseCIDR(entry);
    if (!range.ok()) {
      // One bad entry fails the whole value instead of being dropped. The piece after a trailing
      // comma is parsed as an entry as well, not skipped.
      return errorf("invalid MESH_ALLOWED_ROUTES entry \"{}\"", entry);
    }
    ranges.push_back(*range);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ranges;
}

std::vector<netaddr::IP> nameServers(std::string_view resolvConf) {
  std::vector<netaddr::IP> servers;
  while (!resolvConf.empty()) {
    const std::size_t end = resolvConf.find('\n');
    std::string_view line = trim(resolvConf.substr(0, end));
    // The line is consumed before any `continue` below, so every pass shortens the text and the
    // loop ends, even when the last line has no newline.
    resolvConf.remove_prefix(end == std::string_view::npos ? resolvConf.size() : end + 1);
    constexpr std::string_view keyword = "nameserver";
    // The size test must precede the index into the line. A blank has to follow the keyword, so a
    // bare "nameserver" or a longer word such as "nameservers" is passed over.
    if (!line.starts_with(keyword) || line.size() == keyword.size() ||
        (line[keyword.size()] != ' ' && line[keyword.size()] != '\t')) {
      continue;
    }
    std::string_view address = trim(line.substr(keyword.size()));
    // From "fe80::1%eth0 # home" this cut leaves "fe80::1%eth0" and the next one "fe80::1". An
    // address that still does not parse is skipped.
    address = address.substr(0, address.find_first_of(" \t#;"));
    address = address.substr(0, address.find('%'));  // an IPv6 zone
    if (auto ip = netaddr::parseIP(address)) {
      servers.push_back(*ip);
    }
  }
  return servers;
}

std::optional<std::string> refuseSubnetRoute(const netaddr::Prefix& subnet,
                                             const netaddr::IP& gateway,
                                             const RouteBounds& bounds) {
  // Packets to the gateway would be routed via the gateway itself.
  if (netaddr::contains(subnet, gateway)) {
    return "contains the gateway";
  }
  return refuseNetwork(subnet, bounds, false);
}

// Uses /24 for either family, the same length that placeOverlayAddress puts on the interface; the
// two must change together.
netaddr::Prefix overlayNetwork(const netaddr::IP& address) {
  netaddr::IP ip = address;
  ip.scopeId = 0;
  return netaddr::parseCIDR(fmt::format("{}/24", netaddr::toString(ip))).value();
}

std::optional<std::string> refuseOverlayAddress(const netaddr::IP& address,
                                                const RouteBounds& bounds) {
  // Unmapped first, so that an IPv4 address in IPv6 form is judged by the IPv4 rules.
  const netaddr::IP ip = netaddr::unmap(address);
  const auto& b = ip.bytes;
  if (ip.family == AF_INET) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return "an unspecified address";
    if (b[0] == 127) return "a loopback address";
    if (b[0] >= 224 && b[0] <= 239) return "a multicast address";
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return "the broadcast address";
    if (b[0] == 169 && b[1] == 254) return "a link-local address";
  } else {
    // The first 15 bytes are zero in both :: and ::1; the last byte tells them apart.
    const bool zeroUpTo15 = std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; });
    if (zeroUpTo15 && b[15] == 0) return "an unspecified address";
    if (zeroUpTo15 && b[15] == 1) return "a loopback address";
    if (b[0] == 0xff) return "a multicast address";
    // Link-local is fe80::/10, so only the top two bits of the second byte count: fe80 to febf
    // match, fec0 does not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "a link-local address";
  }
  // The address may be fine while its network is not, so the whole /24 is tested last.
  return refuseNetwork(overlayNetwork(ip), bounds, true);
}

}  // namespace mesh::client
