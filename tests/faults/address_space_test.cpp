// The address space the controller may claim on a host is bounded by a rule: routes to remote
// subnets and the overlay network go in only inside the allowed ranges (MESH_ALLOWED_ROUTES) and
// overlapping nothing of the host's own, and the agent's addresses on the interface are its own,
// across moves, restarts and either promote_secondaries setting. Each test runs the real agent on
// wireguard-go in a private network namespace with a LAN, a default route, a route of its own to
// the DNS server's network, and (in the agent's own mount namespace) a resolv.conf naming it.
#include "faults/fault_harness.h"
#include "netaddr/netaddr.h"
#include "support/host.h"
#include "support/test_keys.h"
#include "support/wg_dump.h"
#include "support/wireguard_go.h"

#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

namespace mesh::faults {
namespace {

using testsupport::shell;
using testsupport::shellOutput;
using testsupport::testKeyHex;

const std::string kSystemPathEntry = std::string("PATH=") + kSystemPath;
const std::string kGateway4 = "192.168.77.7";
const std::string kGateway6 = "fd77::7";
const std::string kDnsServer = "172.30.0.53";

netaddr::Prefix cidr(const std::string& text) { return netaddr::parseCIDR(text).value(); }

// The prefixes that together cover every address of `network` except `excluded`: what a
// controller sends to capture all of a host's traffic but the few addresses a check would catch.
void complement(const netaddr::Prefix& network, const std::vector<netaddr::IP>& excluded,
                std::vector<std::string>& out) {
  const bool holds = std::any_of(excluded.begin(), excluded.end(), [&](const netaddr::IP& ip) {
    return netaddr::contains(network, ip);
  });
  if (!holds) {
    out.push_back(netaddr::toString(network));
    return;
  }
  if (network.bits == (network.ip.family == AF_INET ? 32 : 128)) {
    return;
  }
  netaddr::Prefix low = network;
  low.bits += 1;
  netaddr::Prefix high = low;
  high.ip.bytes[static_cast<std::size_t>(network.bits / 8)] |=
      static_cast<std::uint8_t>(0x80 >> (network.bits % 8));
  complement(low, excluded, out);
  complement(high, excluded, out);
}

// A list of one peer without allowed IPs, reached at `endpoint`.
std::string onePeerAt(unsigned char seed, const std::string& endpoint) {
  return testsupport::peerListJson({{testKeyHex(seed), {}, endpoint, {}, {}}});
}

std::string registerWithPeer(const std::string& ip) {
  return RegisterReply().ip(ip).peers(onePeerAt(0x71, kGateway4 + ":51820")).text();
}

std::string subnetUpdate(const std::vector<std::string>& subnets) {
  std::string list;
  for (const auto& subnet : subnets) {
    list += (list.empty() ? "\"" : ",\"") + subnet + '"';
  }
  return R"({"type":"subnet_update","payload":{"subnet_routes":[{"node_id":"node-9",)"
         R"("node_name":"gw-9","subnets":[)" +
         list + R"(],"active":true}]}})";
}

class AddressSpace : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    ASSERT_EQ(shell("ip link add lan0 type veth peer name lan1 && ip link set lan1 up && "
                    "ip link set lan0 up && ip addr add 192.168.77.1/24 dev lan0 && "
                    "ip addr add fd77::1/64 dev lan0 nodad && "
                    "ip route add default via 192.168.77.254 && "
                    "ip -6 route add default via fd77::fe && "
                    "ip route add 172.30.0.0/24 via 192.168.77.254"),
              0);
    resolvConf = "/tmp/meshagent-routes-resolv-" + std::to_string(::getpid()) + "-" +
                 interfaceName + ".conf";
    std::ofstream(resolvConf) << "nameserver " << kDnsServer << "\n";
    // The agent sees this file as /etc/resolv.conf, in a mount namespace of its own.
    launcher = {
        "unshare", "--mount",
        "--",      "sh",
        "-c",      "mount --bind " + resolvConf + " /etc/resolv.conf && exec \"$0\" \"$@\""};
  }

  void TearDown() override {
    FaultTest::TearDown();
    ::unlink(resolvConf.c_str());
  }

  // The agent on a wireguard-go interface that is up, registered.
  std::shared_ptr<ControllerConnection> startOnLan(std::vector<std::string> environment = {}) {
    if (!wireguard) {
      wireguard = std::make_unique<testsupport::WireGuardGo>(interfaceName);
      EXPECT_TRUE(wireguard->ready());
      EXPECT_EQ(shell("ip link set " + interfaceName + " up"), 0);
    }
    environment.push_back(kSystemPathEntry);
    return startRegistered(environment);
  }

  // A registration at `ip` with one peer at the LAN's gateway, and then a peer at the IPv6 one.
  void joinAt(ControllerConnection& conn, const std::string& ip) {
    std::size_t mark = agent->lineCount();
    ASSERT_TRUE(conn.sendText(registerWithPeer(ip)));
    ASSERT_EQ(waitAfterAny(mark, {" configured", "Failed to setup WireGuard"}),
              "WireGuard interface " + interfaceName + " configured");
    ASSERT_TRUE(
        conn.sendText(testsupport::peersMessage(onePeerAt(0x72, "[" + kGateway6 + "]:51820"))));
    ASSERT_TRUE(waitAfter(mark, "Updated 1 peers"));
  }

  // Sends the subnets and waits until the refresh is done.
  void sendSubnets(ControllerConnection& conn, const std::vector<std::string>& subnets) {
    std::size_t mark = agent->lineCount();
    ASSERT_TRUE(conn.sendText(subnetUpdate(subnets)));
    ASSERT_TRUE(waitAfter(mark, "Received subnet update: 1 routes"));
    expectHandles(conn, "after-routes", 30s);
  }

  // The routes through a gateway beside the host's own (the default routes and the one to the
  // DNS server's network, which must stay).
  std::set<std::string> installedRoutes() {
    std::set<std::string> routes = gatewayRoutes();
    for (const std::string own : {"default", "172.30.0.0/24"}) {
      EXPECT_EQ(routes.erase(own), 1u) << own;
    }
    return routes;
  }

  // How the host routes each of these addresses now.
  std::map<std::string, std::string> routeGets(const std::vector<std::string>& addresses) {
    std::map<std::string, std::string> shown;
    for (const auto& address : addresses) {
      shown[address] = shellOutput("ip route get " + address + " 2>&1");
    }
    return shown;
  }

  std::unique_ptr<testsupport::WireGuardGo> wireguard;
  std::string resolvConf;
};

TEST_F(AddressSpace, TheSplitCaptureLeavesTheHostsTrafficWhereItWasAndRealSubnetsGoIn) {
  auto conn = startOnLan();
  ASSERT_NE(conn, nullptr);
  joinAt(*conn, "10.0.0.3");
  const std::vector<std::string> probes = {
      "8.8.8.8",  "1.1.1.1",    "203.0.113.9",     kDnsServer,    "192.168.77.99",
      "10.0.0.9", "10.0.0.100", "2606:4700::1111", "2001:db8::9", "fd77::99"};
  const auto before = routeGets(probes);

  // All of both families but the gateways and the controller's address, as many prefixes, and
  // half the overlay network, the LAN and the DNS server's network; beside them the subnets a
  // real router advertises.
  // The captures come first: a message's refusals are logged a hundred at most, then counted.
  const std::vector<std::string> captures = {"10.0.0.0/25", "192.168.0.0/16", "172.16.0.0/12",
                                             "fd77::/16"};
  std::vector<std::string> subnets = captures;
  complement(cidr("0.0.0.0/0"),
             {netaddr::parseIP(kGateway4).value(), netaddr::parseIP("127.0.0.1").value()}, subnets);
  complement(cidr("::/0"), {netaddr::parseIP(kGateway6).value(), netaddr::parseIP("::1").value()},
             subnets);
  ASSERT_EQ(subnets.size(), captures.size() + 62u + 254u);
  subnets.insert(subnets.end(), {"10.20.0.0/24", "fd20::/64"});
  sendSubnets(*conn, subnets);

  EXPECT_EQ(routeGets(probes), before);
  const auto installed = installedRoutes();
  EXPECT_TRUE(installed.contains("10.20.0.0/24")) << ::testing::PrintToString(installed);
  EXPECT_TRUE(installed.contains("fd20::/64")) << ::testing::PrintToString(installed);
  // Whatever went in lies in the private ranges and overlaps nothing of the host's.
  const std::vector<netaddr::Prefix> allowed = {cidr("10.0.0.0/8"), cidr("172.16.0.0/12"),
                                                cidr("192.168.0.0/16"), cidr("100.64.0.0/10"),
                                                cidr("fc00::/7")};
  const std::vector<netaddr::Prefix> hosts = {cidr("10.0.0.0/24"), cidr("192.168.77.0/24"),
                                              cidr("172.30.0.0/24"), cidr("fd77::/64")};
  for (const auto& destination : installed) {
    SCOPED_TRACE(destination);
    // `ip route show` writes a host route without its length.
    const bool host = destination.find('/') == std::string::npos;
    const auto prefix =
        cidr(host ? destination + (destination.find(':') == std::string::npos ? "/32" : "/128")
                  : destination);
    EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(),
                            [&](const auto& range) { return netaddr::contains(range, prefix); }));
    for (const auto& own : hosts) {
      EXPECT_FALSE(netaddr::overlaps(own, prefix)) << netaddr::toString(own);
    }
  }
  // Each refused capture says why (via whichever peer the refresh tried); the refusals past the
  // hundredth are counted in one line.
  for (const std::string& subnet : captures) {
    SCOPED_TRACE(subnet);
    EXPECT_TRUE(agent->waitForLine("Warning: Failed to add route for " + subnet + " via ", 0s));
  }
  EXPECT_TRUE(agent->waitForLine(" more refused routes", 0s));
}

// An upgrade restarts the agent with its routes in place: the new run knows them by their mark
// as the agent's, not the host's, and replaces them like the routes it installed itself.
TEST_F(AddressSpace, ARestartedAgentReplacesTheRoutesOfItsLastRun) {
  auto conn = startOnLan();
  ASSERT_NE(conn, nullptr);
  joinAt(*conn, "10.0.0.3");
  const std::vector<std::string> first = {"10.20.0.0/24", "fd20::/64"};
  sendSubnets(*conn, first);
  ASSERT_EQ(installedRoutes(), std::set<std::string>(first.begin(), first.end()));
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->waitExit(10s), 0);
  // The stopped agent leaves its routes: nothing tells it that the node leaves the mesh.
  ASSERT_EQ(installedRoutes(), std::set<std::string>(first.begin(), first.end()));

  controller = std::make_unique<ControllerServer>();
  conn = startOnLan();
  ASSERT_NE(conn, nullptr);
  joinAt(*conn, "10.0.0.3");
  sendSubnets(*conn, first);
  EXPECT_EQ(installedRoutes(), std::set<std::string>(first.begin(), first.end()));
  const std::vector<std::string> changed = {"10.30.0.0/24", "fd30::/64"};
  sendSubnets(*conn, changed);
  EXPECT_EQ(installedRoutes(), std::set<std::string>(changed.begin(), changed.end()));
  EXPECT_EQ(shellOutput("ip -4 route show proto 109; ip -6 route show proto 109"),
            "10.30.0.0/24 via " + kGateway4 + " dev lan0 \nfd30::/64 via " + kGateway6 +
                " dev lan0 metric 1024 pref medium\n");
  // The only routes refused are those via the other family's gateway, which `ip` refuses.
  for (const std::string& line : agent->messages()) {
    if (line.starts_with("Warning: Failed to add route for ")) {
      const bool v6 = line.find("::/64 via ") != std::string::npos;
      EXPECT_TRUE(line.ends_with(" via " + (v6 ? kGateway4 : kGateway6) + ": exit status 1"))
          << line;
    }
  }
  EXPECT_EQ(agent->waitForLine("Warning: Failed to flush routes", 0s), std::nullopt);
}

TEST_F(AddressSpace, AllowedRangesWidenAndNarrowWhatGoesIn) {
  struct Case {
    std::string setting;
    std::set<std::string> installed;
  } cases[] = {
      {"none", {}},
      {"10.0.0.0/8,203.0.113.0/24", {"10.20.0.0/24", "203.0.113.0/24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto conn = startOnLan({"MESH_ALLOWED_ROUTES=" + c.setting});
    ASSERT_NE(conn, nullptr);
    std::size_t mark = agent->lineCount();
    ASSERT_TRUE(conn->sendText(registerWithPeer("10.0.0.3")));
    ASSERT_TRUE(waitAfterAny(mark, {" configured", "Failed to setup WireGuard"}));
    sendSubnets(*conn, {"10.20.0.0/24", "203.0.113.0/24", "198.51.100.0/24"});
    EXPECT_EQ(installedRoutes(), c.installed);
    EXPECT_TRUE(agent->waitForLine("Warning: Failed to add route for 198.51.100.0/24 via " +
                                       kGateway4 + ": outside the allowed ranges",
                                   0s));
    if (c.setting == "none") {
      // No remote routes at all: not even the overlay network goes in.
      EXPECT_TRUE(
          agent->waitForLine("failed to add IP address: address 10.0.0.3 refused: "
                             "outside the allowed ranges",
                             0s));
      EXPECT_TRUE(ipv4Addresses(interfaceName).empty());
    }
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->waitExit(10s), 0);
    controller = std::make_unique<ControllerServer>();
  }
}

TEST_F(AddressSpace, AnOverlayAddressTheRuleRefusesIsLeftOutAndThePeersGoIn) {
  auto conn = startOnLan();
  ASSERT_NE(conn, nullptr);
  struct Case {
    std::string ip;
    std::string reason;
  } cases[] = {
      {"8.8.8.2", "outside the allowed ranges"},
      {"127.0.0.5", "a loopback address"},
      {"224.0.0.5", "a multicast address"},
      {"255.255.255.255", "the broadcast address"},
      {"0.0.0.0", "an unspecified address"},
      {"fe80::1", "a link-local address"},
      {"192.168.77.9", "overlaps the host's network 192.168.77.0/24"},
  };
  unsigned char seed = 0x80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    ++seed;
    std::size_t mark = agent->lineCount();
    ASSERT_TRUE(conn->sendText(
        RegisterReply().ip(c.ip).peers(onePeerAt(seed, kGateway4 + ":51820")).text()));
    EXPECT_EQ(waitAfterAny(mark, {" configured", "Failed to setup WireGuard"}),
              "Failed to setup WireGuard: failed to configure interface: failed to add IP "
              "address: address " +
                  c.ip + " refused: " + c.reason);
    EXPECT_TRUE(testsupport::wgShowPeer(interfaceName, testKeyHex(seed)))
        << "the refused address still applies the peers";
    EXPECT_TRUE(ipv4Addresses(interfaceName).empty());
    EXPECT_EQ(shellOutput("ip -6 -o addr show dev " + interfaceName + " scope global"), "");
    EXPECT_EQ(shellOutput("ip -6 -o addr show dev " + interfaceName + " | grep -c fe80::1/"),
              "0\n");
  }
}

class AddressOwnership : public AddressSpace, public ::testing::WithParamInterface<int> {
 protected:
  // The kernel setting for this run: whether deleting a primary address promotes a secondary one
  // of the same network, or deletes it too (0, the kernel's default).
  void promoteSecondaries() {
    const std::string value = std::to_string(GetParam());
    ASSERT_EQ(shell("sysctl -q -w net.ipv4.conf.all.promote_secondaries=" + value +
                    " net.ipv4.conf.default.promote_secondaries=" + value + " net.ipv4.conf." +
                    interfaceName + ".promote_secondaries=" + value),
              0);
  }

  void registerAt(ControllerConnection& conn, const std::string& ip) {
    std::size_t mark = agent->lineCount();
    ASSERT_TRUE(conn.sendText(registerWithPeer(ip)));
    EXPECT_EQ(waitAfterAny(mark, {" configured", "Failed to setup WireGuard"}),
              "WireGuard interface " + interfaceName + " configured");
  }
};

TEST_P(AddressOwnership, AMoveWithinTheNetworkLeavesExactlyTheNewAddress) {
  auto conn = startOnLan();
  ASSERT_NE(conn, nullptr);
  promoteSecondaries();
  for (const std::string ip : {"10.0.0.3", "10.0.0.4", "10.0.0.3", "10.1.0.3"}) {
    SCOPED_TRACE(ip);
    registerAt(*conn, ip);
    EXPECT_EQ(ipv4Addresses(interfaceName), std::set<std::string>{ip + "/24"});
  }
}

TEST_P(AddressOwnership, AnAddressTheAdministratorPutThereStaysWhenTheNodeMovesAway) {
  auto conn = startOnLan();
  ASSERT_NE(conn, nullptr);
  promoteSecondaries();
  // The agent's address first, then the administrator's beside it in the same network (a
  // secondary address, which a host that does not promote secondaries deletes with the primary).
  registerAt(*conn, "10.0.0.3");
  ASSERT_EQ(shell("ip addr add 10.0.0.9/24 dev " + interfaceName), 0);
  registerAt(*conn, "10.0.0.9");
  EXPECT_EQ(ipv4Addresses(interfaceName), std::set<std::string>{"10.0.0.9/24"});
  registerAt(*conn, "10.0.0.4");
  EXPECT_EQ(ipv4Addresses(interfaceName), (std::set<std::string>{"10.0.0.4/24", "10.0.0.9/24"}));
  registerAt(*conn, "10.0.0.5");
  EXPECT_EQ(ipv4Addresses(interfaceName), (std::set<std::string>{"10.0.0.5/24", "10.0.0.9/24"}));
}

TEST_P(AddressOwnership, ARestartedAgentReplacesTheAddressOfItsLastRun) {
  auto conn = startOnLan();
  ASSERT_NE(conn, nullptr);
  promoteSecondaries();
  registerAt(*conn, "10.0.0.3");
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->waitExit(10s), 0);
  controller = std::make_unique<ControllerServer>();
  conn = startOnLan();
  ASSERT_NE(conn, nullptr);
  registerAt(*conn, "10.0.0.4");
  EXPECT_EQ(ipv4Addresses(interfaceName), std::set<std::string>{"10.0.0.4/24"});
}

INSTANTIATE_TEST_SUITE_P(PromoteSecondaries, AddressOwnership, ::testing::Values(0, 1),
                         [](const auto& info) { return "Promote" + std::to_string(info.param); });

}  // namespace
}  // namespace mesh::faults
