// The rule that bounds the address space the controller may claim on this host: a route to a
// remote subnet, and the overlay network, go in only when they lie inside the allowed ranges and
// overlap nothing the host needs for itself (its own networks and routes, its DNS servers, the
// controller's and the proxy's addresses, the gateway, the overlay). Pure functions on a picture
// of the host that the client reads once per step.
#pragma once

#include "errors/result.h"
#include "netaddr/netaddr.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::client {

// An address on one of the host's interfaces, with the network it connects the host to.
struct HostAddress {
  std::string device;
  netaddr::IP local;
  netaddr::Prefix network;  // the address's prefix (for a point-to-point address, the peer's)
  std::string label;        // IPv4 only; empty otherwise
};

// The protocol number the agent gives the routes it installs (`ip route add ... proto 109`): the
// kernel keeps it with the route, so an agent started later (after an upgrade, say) tells its
// earlier run's routes from the host's and replaces them. The kernel interprets only 0 to 4; 109
// is none of the numbers the kernel's header and iproute2's rt_protos name for routing daemons
// (8 to 18, 42, 99, 186 to 192) nor of the 186 to 198 a routing suite's daemons use, so no
// daemon's routes are taken for the agent's, nor the agent's for a daemon's.
inline constexpr unsigned kAgentRouteProtocol = 109;

// A route of the host's main table.
struct HostRoute {
  std::string device;  // empty when the route names none (a blackhole, say)
  netaddr::Prefix destination;
  std::optional<netaddr::IP> gateway = std::nullopt;  // the single next hop it goes via, if any
  unsigned protocol = 0;                              // who installed it (RTPROT_*)
};

// What the host is connected to, routes by itself and asks for names, as one read found it.
struct HostNetworks {
  std::vector<HostAddress> addresses;   // every interface, both families
  std::vector<HostRoute> routes;        // the main table, both families
  std::vector<netaddr::IP> dnsServers;  // from /etc/resolv.conf
};

// Reads HostNetworks from the kernel (rtnetlink dumps of the addresses and the routes) and from
// /etc/resolv.conf (a missing file names no server).
Result<HostNetworks> readHostNetworks();

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10 and fc00::/7.
std::vector<netaddr::Prefix> defaultAllowedRanges();

// The ranges from MESH_ALLOWED_ROUTES: unset (nullptr) gives the defaults, "" or "none" no range
// at all, else comma-separated CIDR prefixes (white space around each is ignored). Error text:
// "invalid MESH_ALLOWED_ROUTES entry \"<entry>\"".
Result<std::vector<netaddr::Prefix>> parseAllowedRanges(const char* value);

// The addresses of the "nameserver" lines of resolv.conf text, in order; lines that do not parse
// are skipped.
std::vector<netaddr::IP> nameServers(std::string_view resolvConf);

// Everything a route or the overlay is checked against.
struct RouteBounds {
  std::vector<netaddr::Prefix> allowed;
  HostNetworks host;
  std::vector<netaddr::IP> controllerAddresses;
  std::vector<netaddr::IP> proxyAddresses;
  std::string meshInterface;
  // The overlay network the agent holds, when it holds one.
  std::optional<netaddr::Prefix> overlay;
  // Routes through the mesh interface that the agent put there itself (a router's own subnets):
  // none of the host's.
  std::vector<netaddr::Prefix> ownRoutes;
};

// The reason a route to `subnet` via `gateway` is refused, or nothing when it may go in. The
// subnet has passed the text checks already (a canonical prefix, not of length 0).
std::optional<std::string> refuseSubnetRoute(const netaddr::Prefix& subnet,
                                             const netaddr::IP& gateway, const RouteBounds& bounds);

// The overlay network of an address: the address with its prefix length 24.
netaddr::Prefix overlayNetwork(const netaddr::IP& address);

// The reason the overlay address is refused, or nothing when it may go on the mesh interface:
// it must be unicast, and its network must pass the rule that routes pass (the mesh interface's
// own addresses and routes in that same network do not count against it).
std::optional<std::string> refuseOverlayAddress(const netaddr::IP& address,
                                                const RouteBounds& bounds);

}  // namespace mesh::client
