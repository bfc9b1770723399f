// Subnet routing with the real agent binary, the real `ip` and `sysctl`, in a private network
// namespace: a router's forwarding and own routes, and the routes to other nodes' subnets that
// "subnet_update" messages install via the peers' endpoint addresses (via the advertising peer's
// alone, when a peer advertises the subnet) and withdraw again.
#include "controller_server/controller_server.h"
#include "support/agent_process.h"
#include "support/host.h"
#include "support/peer_lists.h"
#include "support/test_keys.h"
#include "support/wireguard_go.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mesh {
namespace {

using namespace std::chrono_literals;
using controller_server::ControllerServer;
using testsupport::AgentProcess;
using testsupport::ListedPeer;
using testsupport::peerListJson;
using testsupport::RegisterReply;
using testsupport::shell;
using testsupport::shellOutput;
using testsupport::testKeyHex;

const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A peer without allowed IPs, reached at `endpoint`; subnets make it a subnet router.
ListedPeer peer(unsigned char seed, const std::string& endpoint,
                std::vector<std::string> subnets = {}) {
  return {testKeyHex(seed), {}, endpoint, {}, std::move(subnets)};
}

RegisterReply replyAsNode2(const std::vector<ListedPeer>& peers) {
  return RegisterReply().nodeID("node-2").ip("10.0.0.2").peers(peerListJson(peers));
}

const std::string kReply =
    replyAsNode2({peer(0x51, "192.0.2.7:51820"), peer(0x52, "192.0.2.8:51820"),
                  peer(0x53, "[2001:db8::8]:51820")})
        .text();

class AgentRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::enterPrivateNetworkNamespace());
    // A directly connected test network for the peers' endpoints, and a default route that no
    // refresh may touch.
    ASSERT_EQ(shell("ip link add lan0 type veth peer name lan1 && ip link set lan1 up && ip link "
                    "set lan0 up && "
                    "ip addr add 192.0.2.1/24 dev lan0 && "
                    "ip addr add 2001:db8::1/64 dev lan0 nodad && "
                    "ip route add default via 192.0.2.254"),
              0);
    controller = std::make_unique<ControllerServer>();
    interfaceName = testsupport::uniqueInterfaceName("wgr");
  }

  void startAgent(std::vector<std::string> args, const char* path = kPath,
                  std::vector<std::string> environment = {}) {
    wireguard = std::make_unique<testsupport::WireGuardGo>(interfaceName);
    ASSERT_TRUE(wireguard->ready());
    // An interface that exists already is used as it is: bring it up as an operator would.
    ASSERT_EQ(shell("ip link set " + interfaceName + " up"), 0);
    args.insert(args.begin(), {"-controller", controller->address(), "-name", "gw-1", "-interface",
                               interfaceName});
    environment.push_back(path);
    agent.reset();  // one agent per interface: the earlier one ends first
    agent = std::make_unique<AgentProcess>(args, environment);
    conn = controller->waitForConnection(10s);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->nextMessage(10s));
  }

  // Each match moves mark past its line, so successive calls follow the log in order and the same
  // text asked for twice finds two different lines. A timeout gives nullopt, which equals no
  // expected string.
  std::optional<std::string> waitAfter(const std::string& text,
                                       std::chrono::milliseconds timeout = 10s) {
    return agent->waitAfter(mark, text, timeout);
  }

  // Plain `ip route show` lists IPv4 only, hence the second command.
  std::string routes() { return shellOutput("ip route show; ip -6 route show"); }

  std::unique_ptr<ControllerServer> controller;
  std::unique_ptr<testsupport::WireGuardGo> wireguard;
  std::unique_ptr<AgentProcess> agent;
  std::shared_ptr<controller_server::ControllerConnection> conn;
  std::string interfaceName;
  std::size_t mark = 0;
};

TEST_F(AgentRouting, RouterSwitchesForwardingOnAndRoutesItsSubnetsOnEveryReply) {
  // Off beforehand, so that the 1 read back below shows the agent's own doing.
  ASSERT_EQ(shell("sysctl -q -w net.ipv4.ip_forward=0"), 0);
  startAgent({"-subnet-router", "-subnets", "10.20.0.0/24,10.21.0.0/24"});
  conn->sendText(kReply);
  EXPECT_EQ(waitAfter("Subnet router advertising"),
            "Subnet router advertising: [10.20.0.0/24 10.21.0.0/24]");
  EXPECT_EQ(waitAfter("Subnet routing setup complete"),
            "Subnet routing setup complete for: [10.20.0.0/24 10.21.0.0/24]");
  EXPECT_EQ(shellOutput("sysctl -n net.ipv4.ip_forward"), "1\n");
  std::string own = shellOutput("ip route show dev " + interfaceName);
  EXPECT_NE(own.find("10.20.0.0/24"), std::string::npos) << own;
  EXPECT_NE(own.find("10.21.0.0/24"), std::string::npos) << own;

  // The next reply runs the same steps; the routes exist already and each gives its warning.
  conn->sendText(kReply);
  // The mark is already past the first reply's closing line, so these warnings belong to the
  // second reply. `ip` exits with 2 when the kernel refuses a request, here because the route
  // exists.
  EXPECT_EQ(waitAfter("Warning: Failed to add route for"),
            "Warning: Failed to add route for 10.20.0.0/24: exit status 2");
  EXPECT_EQ(waitAfter("Warning: Failed to add route for"),
            "Warning: Failed to add route for 10.21.0.0/24: exit status 2");
  EXPECT_TRUE(waitAfter("Subnet routing setup complete"));
}

TEST_F(AgentRouting, SubnetUpdatesInstallViaPeerEndpointsAndWithdrawOnTheNextUpdate) {
  // The remote subnets here are documentation ranges, outside the private ranges allowed by
  // default: the node allows them beside the overlay.
  startAgent({"-subnet-router", "-subnets", "10.20.0.0/24"}, kPath,
             {"MESH_ALLOWED_ROUTES=10.0.0.0/8,203.0.113.0/24,2001:db8:5::/48"});
  conn->sendText(kReply);
  ASSERT_TRUE(waitAfter("Subnet routing setup complete"));

  const std::string update =
      R"({"type":"subnet_update","payload":{"subnet_routes":[)"
      R"({"node_id":"node-9","node_name":"off","subnets":["198.51.100.0/24"],"active":false},)"
      R"({"node_id":"node-5","node_name":"gw-5","subnets":["203.0.113.0/24","default","2001:db8:5::/64"],"active":true}]}})";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    conn->sendText(update);
    EXPECT_EQ(waitAfter("Received subnet update"), "Received subnet update: 2 routes");
    conn->sendText(R"({"type":"marker"})");
    ASSERT_TRUE(waitAfter("Unknown message type: marker"));
    std::string table = routes();
    // Exactly one route per prefix: the first peer carries it, the others are refused.
    std::string v4 = shellOutput("ip route show 203.0.113.0/24");
    EXPECT_EQ(std::count(v4.begin(), v4.end(), '\n'), 1) << v4;
    EXPECT_TRUE(v4.starts_with("203.0.113.0/24 via 192.0.2.7 dev lan0") ||
                v4.starts_with("203.0.113.0/24 via 192.0.2.8 dev lan0"))
        << v4;
    EXPECT_NE(shellOutput("ip -6 route show 2001:db8:5::/64").find("via 2001:db8::8 dev lan0"),
              std::string::npos)
        << table;
    EXPECT_EQ(table.find("198.51.100.0"), std::string::npos) << "inactive routes are skipped";
    EXPECT_NE(table.find("default via 192.0.2.254"), std::string::npos) << table;
    EXPECT_NE(table.find("10.20.0.0/24 dev " + interfaceName), std::string::npos) << table;
  }
  // A word that is not a prefix never reaches `ip`.
  auto log = agent->messages();
  std::size_t refused = 0;
  for (const auto& line : log) {
    if (line.starts_with("Warning: Failed to add route for default via ") &&
        line.ends_with(": invalid subnet")) {
      ++refused;
    }
  }
  EXPECT_EQ(refused, 6u) << "two updates times three peers";

  conn->sendText(R"({"type":"subnet_update","payload":{"subnet_routes":[]}})");
  EXPECT_EQ(waitAfter("Received subnet update"), "Received subnet update: 0 routes");
  conn->sendText(R"({"type":"marker"})");
  ASSERT_TRUE(waitAfter("Unknown message type: marker"));
  std::string table = routes();
  EXPECT_EQ(table.find("203.0.113.0"), std::string::npos) << table;
  EXPECT_EQ(table.find("2001:db8:5::"), std::string::npos) << table;
  EXPECT_NE(table.find("default via 192.0.2.254"), std::string::npos) << table;
  EXPECT_NE(table.find("10.20.0.0/24 dev " + interfaceName), std::string::npos) << table;
  for (const auto& line : agent->messages()) {
    EXPECT_FALSE(line.starts_with("Warning: Failed to flush routes")) << line;
  }
}

TEST_F(AgentRouting, AnAdvertisedSubnetGoesViaItsRouterAlone) {
  startAgent({});
  // Three peers, the middle one a subnet router for two subnets.
  conn->sendText(replyAsNode2({peer(0x51, "192.0.2.7:51820"),
                               peer(0x52, "192.0.2.8:51820", {"10.30.0.0/24", "192.168.30.0/24"}),
                               peer(0x53, "192.0.2.9:51820")})
                     .text());
  ASSERT_TRUE(waitAfter("Updated 3 peers"));

  const std::string update =
      R"({"type":"subnet_update","payload":{"subnet_routes":[{"node_id":"node-3","node_name":"gw-3",)"
      R"("subnets":["10.30.0.0/24","192.168.30.0/24"],"active":true}]}})";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::size_t from = agent->lineCount();
    conn->sendText(update);
    conn->sendText(R"({"type":"marker"})");
    ASSERT_TRUE(waitAfter("Unknown message type: marker"));
    // Each subnet once, via the router: any other addition, or a second one via the router, would
    // have been refused as a duplicate and logged as a warning.
    for (const std::string subnet : {"10.30.0.0/24", "192.168.30.0/24"}) {
      std::string table = shellOutput("ip route show " + subnet);
      EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1) << table;
      EXPECT_TRUE(table.starts_with(subnet + " via 192.0.2.8 dev lan0")) << table;
    }
    auto log = agent->messages();
    for (std::size_t i = from; i < log.size(); ++i) {
      EXPECT_FALSE(log[i].starts_with("Warning")) << log[i];
    }
  }
}

TEST_F(AgentRouting, MissingProgramsGiveTheNotFoundTexts) {
  // Only the agent gets this PATH; the helper's shell commands still find their programs.
  startAgent({"-subnet-router", "-subnets", "10.20.0.0/24"}, "PATH=/nonexistent");
  conn->sendText(kReply);
  // A failed step does not end the sequence: the waits below expect the later steps, in this
  // order, each with its own error.
  EXPECT_EQ(waitAfter("Failed to setup WireGuard"),
            "Failed to setup WireGuard: failed to configure interface: failed to add IP address: "
            "exec: \"ip\": executable file not found in $PATH");
  EXPECT_EQ(waitAfter("Warning: Failed to enable IP forwarding"),
            "Warning: Failed to enable IP forwarding: exec: \"sysctl\": executable file not found "
            "in $PATH");
  EXPECT_EQ(waitAfter("Warning: Failed to add route for"),
            "Warning: Failed to add route for 10.20.0.0/24: exec: \"ip\": executable file not "
            "found in $PATH");
  // Logged even though the route was not added, so this line alone does not prove that a route
  // exists.
  EXPECT_TRUE(waitAfter("Subnet routing setup complete for: [10.20.0.0/24]"));
}

}  // namespace
}  // namespace mesh
