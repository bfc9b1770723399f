// The rule for remote subnets and the overlay network, on a host picture written out by hand:
// which prefixes go in, and the reason each refused one gives.
#include "client/route_bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mesh::client {
namespace {

// Checks the refusal rule and its two text parsers as pure functions, with no kernel or network
// access. One fixture builds a host picture that already holds the mesh interface's own entries,
// and each rule test takes a fresh copy, changing it where it needs a different situation. The
// tables compare the exact reason text, so they also fix which reason wins when several apply. The
// last two tests feed literal strings to the parsers for the allowed ranges and the DNS servers.
netaddr::Prefix cidr(const char* text) { return netaddr::parseCIDR(text).value(); }
netaddr::IP ip(const char* text) { return netaddr::parseIP(text).value(); }

// A host on a LAN 192.168.1.0/24 (default route via .1) with an extra route of its own, a VPN of
// someone else's on 10.8.0.0/16, a DNS server, and the mesh interface wg0 holding 10.0.0.3/24 and
// a router subnet of the agent's own.
RouteBounds lanHost() {
  RouteBounds bounds;
  bounds.allowed = defaultAllowedRanges();
  bounds.meshInterface = "wg0";
  bounds.host.addresses = {
      {"lo", ip("127.0.0.1"), cidr("127.0.0.0/8"), "lo"},
      {"lo", ip("::1"), cidr("::1/128"), ""},
      {"eth0", ip("192.168.1.20"), cidr("192.168.1.0/24"), "eth0"},
      {"eth0", ip("fd12:3456::20"), cidr("fd12:3456::/64"), ""},
      {"eth0", ip("fe80::20"), cidr("fe80::/64"), ""},
      {"wg0", ip("10.0.0.3"), cidr("10.0.0.0/24"), "meshagent"},
  };
  // The two default routes overlap any subnet of their family, so the cases that go in also show
  // that a default route does not count as an overlap.
  bounds.host.routes = {
      {"eth0", cidr("0.0.0.0/0")},   {"eth0", cidr("::/0")},       {"eth0", cidr("192.168.1.0/24")},
      {"tun0", cidr("10.8.0.0/16")}, {"wg0", cidr("10.0.0.0/24")}, {"wg0", cidr("10.20.0.0/24")},
  };
  bounds.host.dnsServers = {ip("172.20.0.53")};
  bounds.controllerAddresses = {ip("192.168.7.10"), ip("fd00:7::10")};
  bounds.proxyAddresses = {ip("100.64.9.9")};
  bounds.overlay = cidr("10.0.0.0/24");
  bounds.ownRoutes = {cidr("10.20.0.0/24")};
  return bounds;
}

TEST(RefuseSubnetRoute, OnlyAllowedRangesThatOverlapNothingOfTheHosts) {
  const RouteBounds bounds = lanHost();
  struct Case {
    const char* subnet;
    const char* gateway;
    std::string reason;  // empty: goes in
  } cases[] = {
      {"10.1.0.0/16", "192.168.1.50", ""},
      {"172.16.5.0/24", "192.168.1.50", ""},
      {"100.64.1.0/24", "192.168.1.50", ""},
      {"fd99::/64", "fd12:3456::50", ""},
      // Inside the router's own subnet on the mesh interface: that route is the agent's.
      {"10.20.0.0/25", "192.168.1.50", ""},
      {"8.8.8.0/24", "192.168.1.50", "outside the allowed ranges"},
      {"128.0.0.0/1", "10.9.9.9", "covers the controller's address"},
      {"2000::/3", "fd12:3456::50", "outside the allowed ranges"},
      {"10.0.0.0/8", "192.168.1.50", "overlaps the overlay network 10.0.0.0/24"},
      {"10.0.0.0/25", "192.168.1.50", "overlaps the overlay network 10.0.0.0/24"},
      {"192.168.1.128/25", "172.16.0.1", "overlaps the host's network 192.168.1.0/24"},
      {"192.168.0.0/23", "172.16.0.1", "overlaps the host's network 192.168.1.0/24"},
      {"fd12:3456::/80", "fd00::1", "overlaps the host's network fd12:3456::/64"},
      {"10.8.4.0/24", "192.168.1.50", "overlaps the host's route 10.8.0.0/16"},
      {"192.168.7.0/24", "192.168.1.50", "covers the controller's address"},
      {"fd00::/16", "fd12:3456::50", "covers the controller's address"},
      {"100.64.0.0/10", "192.168.1.50", "covers the proxy's address"},
      {"172.20.0.0/16", "192.168.1.50", "covers the host's DNS server 172.20.0.53"},
      {"192.168.1.0/28", "192.168.1.5", "contains the gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnet);
    auto reason = refuseSubnetRoute(cidr(c.subnet), ip(c.gateway), bounds);
    // No refusal is turned into an empty string, to match the empty reason of the rows that go in.
    EXPECT_EQ(reason.value_or(""), c.reason);
  }
}

TEST(RefuseSubnetRoute, NoAllowedRangeMeansNoRoute) {
  RouteBounds bounds = lanHost();
  bounds.allowed.clear();
  EXPECT_EQ(refuseSubnetRoute(cidr("10.1.0.0/16"), ip("192.168.1.50"), bounds),
            "outside the allowed ranges");
  bounds.allowed = {cidr("203.0.113.0/24")};
  EXPECT_EQ(refuseSubnetRoute(cidr("203.0.113.0/25"), ip("192.168.1.50"), bounds), std::nullopt);
  EXPECT_EQ(refuseSubnetRoute(cidr("203.0.112.0/23"), ip("192.168.1.50"), bounds),
            "outside the allowed ranges");
}

TEST(RefuseOverlayAddress, UnicastInAnAllowedNetworkOfItsOwn) {
  RouteBounds bounds = lanHost();
  bounds.overlay.reset();
  struct Case {
    const char* address;
    std::string reason;
  } cases[] = {
      {"10.0.0.3", ""},  // the mesh interface's own network
      {"10.0.0.4", ""},
      {"10.99.0.1", ""},
      {"fd99:5::1", ""},
      {"8.8.8.2", "outside the allowed ranges"},
      {"127.0.0.5", "a loopback address"},
      {"::1", "a loopback address"},
      {"224.0.0.5", "a multicast address"},
      {"ff02::1", "a multicast address"},
      {"255.255.255.255", "the broadcast address"},
      {"0.0.0.0", "an unspecified address"},
      {"::", "an unspecified address"},
      {"169.254.3.4", "a link-local address"},
      {"fe80::1", "a link-local address"},
      {"192.168.1.77", "overlaps the host's network 192.168.1.0/24"},
      {"10.8.1.1", "overlaps the host's route 10.8.0.0/16"},
      {"172.20.0.9", "covers the host's DNS server 172.20.0.53"},
      {"192.168.7.1", "covers the controller's address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(refuseOverlayAddress(ip(c.address), bounds).value_or(""), c.reason);
  }
}

TEST(ParseAllowedRanges, DefaultNoneAndLists) {
  EXPECT_EQ(parseAllowedRanges(nullptr).value(), defaultAllowedRanges());
  EXPECT_EQ(defaultAllowedRanges().size(), 5u);
  EXPECT_TRUE(parseAllowedRanges("").value().empty());
  EXPECT_TRUE(parseAllowedRanges(" none ").value().empty());
  EXPECT_EQ(parseAllowedRanges("203.0.113.0/24, 2001:db8::/32").value(),
            (std::vector<netaddr::Prefix>{cidr("203.0.113.0/24"), cidr("2001:db8::/32")}));
  // One bad entry fails the whole value, even after a valid one, and the message quotes only that
  // entry.
  auto bad = parseAllowedRanges("10.0.0.0/8,public");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid MESH_ALLOWED_ROUTES entry \"public\"");
  // A trailing comma leaves an empty entry, which is an error, although an entirely empty value is
  // valid.
  EXPECT_FALSE(parseAllowedRanges("10.0.0.0/8,").ok());
}

TEST(NameServers, TheNameserverLinesOnly) {
  const char* text =
      "# written by hand\n"
      "search example.internal\n"
      "nameserver 10.255.255.53\n"
      "nameserver\tfd00::53%eth0  # comment\n"
      "nameserver not-an-address\n"
      "nameservers 1.1.1.1\n"
      "  nameserver 192.168.1.1";
  // The keyword must match as a whole word, so "nameservers" is skipped, while leading spaces, a
  // tab separator, a trailing comment and a missing final newline are accepted. The zone "%eth0"
  // is dropped from the address.
  EXPECT_EQ(nameServers(text),
            (std::vector<netaddr::IP>{ip("10.255.255.53"), ip("fd00::53"), ip("192.168.1.1")}));
}

}  // namespace
}  // namespace mesh::client
