// Joining the mesh with the real agent binary: registration replies and "peers" messages applied
// to a real wireguard-go interface and the real `ip`, checked with `wg show` and `ip addr`.
#include "controller_server/controller_server.h"
#include "support/agent_process.h"
#include "support/host.h"
#include "support/peer_lists.h"
#include "support/test_keys.h"
#include "support/wg_dump.h"
#include "support/wireguard_go.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace mesh {
namespace {

using namespace std::chrono_literals;
using controller_server::ControllerConnection;
using controller_server::ControllerServer;
using testsupport::AgentProcess;
using testsupport::hexToBase64;
using testsupport::ListedPeer;
using testsupport::peerListJson;
using testsupport::peersMessage;
using testsupport::RegisterReply;
using testsupport::shellOutput;
using testsupport::testKeyHex;
using testsupport::wgShowPeer;

// Plays the controller's part with scripted replies and then asks the system's own tools what
// became of the interface. A test usually creates the WireGuard device, starts the agent, sends a
// reply or a peers message and waits for the log line that ends the step; only then does it query
// the device, because the agent works asynchronously. One `mark` runs through each test, so
// successive waits check the order of the lines as well as their text.
const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A registration reply at `ip` (left out when empty) with these peers.
std::string registerReply(const std::string& ip, const std::vector<ListedPeer>& peers) {
  // The name node-3 that the tests expect in the log is not set here; it comes with
  // RegisterReply's defaults.
  return RegisterReply().ip(ip).peers(peerListJson(peers)).text();
}

class AgentJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::enterPrivateNetworkNamespace());
    controller = std::make_unique<ControllerServer>();
    // wireguard-go keeps its control socket in the file system under the interface name, and a
    // network namespace does not separate that. A unique name keeps tests running side by side
    // apart.
    interfaceName = testsupport::uniqueInterfaceName("wgj");
  }

  // Not part of SetUp, because one test needs the agent to run with no device present.
  void startWireGuard() {
    wireguard = std::make_unique<testsupport::WireGuardGo>(interfaceName);
    ASSERT_TRUE(wireguard->ready());
  }

  // Starts the agent; returns its connection and fills publicKey from the registration.
  std::shared_ptr<ControllerConnection> startAgent() {
    agent.reset();  // one agent per interface: the earlier one ends first
    // kPath names the system directories, so that the agent can find the real `ip`.
    agent = std::make_unique<AgentProcess>(
        std::vector<std::string>{"-controller", controller->address(), "-name", "web-1",
                                 "-interface", interfaceName},
        std::vector<std::string>{kPath});
    auto conn = controller->waitForConnection(10s);
    EXPECT_NE(conn, nullptr);
    if (!conn) {
      return conn;
    }
    auto registration = conn->nextMessage(10s);
    const std::string member = R"("public_key":")";
    // The key starts right after the 14 characters of `member` and is 64 hexadecimal digits long,
    // for 32 bytes. If the member is missing, publicKey keeps its earlier value, which is empty on
    // a first start and fails the size check below.
    if (registration && registration->find(member) != std::string::npos) {
      publicKey = registration->substr(registration->find(member) + member.size(), 64);
    }
    EXPECT_EQ(publicKey.size(), 64u);
    return conn;
  }

  // `mark` is read and moved on: each call searches behind the line that the previous one found.
  // That is how the same text, such as "already exists", can be awaited again after a reconnection
  // without matching the old line.
  std::optional<std::string> waitAfter(std::size_t& mark, const std::string& text,
                                       std::chrono::milliseconds timeout = 10s) {
    return agent->waitAfter(mark, text, timeout);
  }

  // With -o `ip` prints each address on one line, which makes the output easy to search.
  std::string addresses() { return shellOutput("ip -o addr show dev " + interfaceName); }

  // Destruction runs from the bottom up: the agent ends first, then the device it configures, and
  // the controller last.
  std::unique_ptr<ControllerServer> controller;
  std::unique_ptr<testsupport::WireGuardGo> wireguard;
  std::unique_ptr<AgentProcess> agent;
  std::string interfaceName;
  std::string publicKey;
};

TEST_F(AgentJoin, ReplyKeysAddressesAndAppliesPeersAgainAfterReconnecting) {
  startWireGuard();
  auto conn = startAgent();
  ASSERT_NE(conn, nullptr);
  std::string peerA = testKeyHex(0x11);
  std::string peerB = testKeyHex(0x22);
  conn->sendText(
      registerReply("10.0.0.3", {{upper(peerA), {"10.0.0.7/24"}, "192.0.2.7:51820", 25, {}}}));
  std::size_t mark = 0;
  EXPECT_EQ(waitAfter(mark, "Registered with controller"),
            "Registered with controller: node-3 at 10.0.0.3");
  // The device was created by startWireGuard before the agent ran, so the agent has to take it
  // over instead of failing.
  EXPECT_EQ(waitAfter(mark, "already exists"), "Interface " + interfaceName + " already exists");
  EXPECT_EQ(waitAfter(mark, "Updated"), "Updated 1 peers");
  EXPECT_EQ(waitAfter(mark, "configured"), "WireGuard interface " + interfaceName + " configured");

  // The interface holds the private key whose public key the agent registered.
  EXPECT_EQ(shellOutput("wg show " + interfaceName + " private-key | wg pubkey"),
            hexToBase64(publicKey) + "\n");
  // The reply carried a bare address; the agent itself adds the prefix length 24.
  EXPECT_NE(addresses().find("inet 10.0.0.3/24"), std::string::npos) << addresses();
  // The key was sent in upper case and is looked up in lower case, so this also shows that either
  // case is decoded to the same key.
  auto a = wgShowPeer(interfaceName, peerA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->endpoint, "192.0.2.7:51820");
  EXPECT_EQ(a->allowedIPs, "10.0.0.0/24");
  EXPECT_EQ(a->keepalive, "25");

  // After a reconnection the same reply comes again, now with a second peer: it is applied.
  conn->drop();
  auto again = controller->waitForConnection(15s);
  ASSERT_NE(again, nullptr);
  // Takes the new registration off the connection, so the reply goes out only after the agent has
  // asked for it, as on the first connection.
  ASSERT_TRUE(again->nextMessage(5s));
  again->sendText(registerReply("10.0.0.3", {{peerA, {"10.0.0.7/24"}, "192.0.2.7:51820", 25, {}},
                                             {peerB, {"10.0.0.8/32"}, "[fd00::8]:51820", {}, {}}}));
  EXPECT_EQ(waitAfter(mark, "already exists"), "Interface " + interfaceName + " already exists");
  EXPECT_EQ(waitAfter(mark, "Updated"), "Updated 2 peers");
  EXPECT_EQ(waitAfter(mark, "configured"), "WireGuard interface " + interfaceName + " configured");
  // `ip addr add` fails for an address the interface already holds, so the repeated reply would
  // show up here if the agent treated that as an error.
  for (const auto& line : agent->messages()) {
    EXPECT_FALSE(line.starts_with("Failed to setup WireGuard")) << line;
  }
  auto b = wgShowPeer(interfaceName, peerB);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->endpoint, "[fd00::8]:51820");
  EXPECT_EQ(b->allowedIPs, "10.0.0.8/32");
  EXPECT_EQ(b->keepalive, "off");
  // The address is held once, with prefix length 24.
  std::string held = addresses();
  EXPECT_EQ(held.find("inet 10.0.0.3/24"), held.rfind("inet 10.0.0.3/24")) << held;
}

TEST_F(AgentJoin, AddressFormsOfTheReply) {
  startWireGuard();
  auto conn = startAgent();
  ASSERT_NE(conn, nullptr);
  std::size_t mark = 0;
  struct Case {
    std::string ip;
    std::string logged;
    std::string held;  // what `ip addr` shows afterwards; empty when the step fails
  } cases[] = {
      {"::ffff:10.0.0.3", "10.0.0.3", "inet 10.0.0.3/24"},
      {"fd00::3", "fd00::3", "inet6 fd00::3/24"},
      {"10.0.0.4", "10.0.0.4", "inet 10.0.0.4/24"},
      {"", "<nil>", ""},
      {"10.0.0.300", "<nil>", ""},
      {"010.0.0.3", "<nil>", ""},
      {"fe80::1%eth0", "<nil>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    // The distance of `c` from the start of the array is its index, so the keys run from 0x30 to
    // 0x36. With a peer of its own, each case can tell whether its own reply was applied; `c` has
    // to be a reference for this to work.
    std::string peer = testKeyHex(static_cast<unsigned char>(0x30 + (&c - cases)));
    conn->sendText(registerReply(c.ip, {{peer, {}, "", {}, {}}}));
    EXPECT_EQ(waitAfter(mark, "Registered with controller"),
              "Registered with controller: node-3 at " + c.logged);
    if (c.held.empty()) {
      auto failed = waitAfter(mark, "Failed to setup WireGuard");
      ASSERT_TRUE(failed);
      // The message ends in an exit status, so the failure is that of a command that ran and
      // refused the address. The number is left open.
      EXPECT_TRUE(
          failed->starts_with("Failed to setup WireGuard: failed to configure interface: failed to "
                              "add IP address: exit status "))
          << *failed;
      // The peers of a reply whose address fails are not applied.
      EXPECT_FALSE(wgShowPeer(interfaceName, peer));
    } else {
      EXPECT_EQ(waitAfter(mark, "configured"),
                "WireGuard interface " + interfaceName + " configured");
      EXPECT_NE(addresses().find(c.held), std::string::npos) << addresses();
      EXPECT_TRUE(wgShowPeer(interfaceName, peer));
    }
  }
  // Each reply with another address replaced the one before it: only the last one that could be
  // added is left, and the failed replies took nothing away.
  EXPECT_EQ(addresses().find("inet 10.0.0.3/24"), std::string::npos) << addresses();
  EXPECT_EQ(addresses().find("inet6 fd00::3/24"), std::string::npos) << addresses();
  EXPECT_NE(addresses().find("inet 10.0.0.4/24"), std::string::npos) << addresses();
}

TEST_F(AgentJoin, PeersMessagesAddAndUpdateButNeverRemove) {
  startWireGuard();
  auto conn = startAgent();
  ASSERT_NE(conn, nullptr);
  std::string peerA = testKeyHex(0x41);
  std::string peerB = testKeyHex(0x42);
  std::size_t mark = 0;
  conn->sendText(registerReply("10.0.0.3", {{peerA, {"10.0.0.7/32"}, "192.0.2.7:51820", 25, {}}}));
  // The peers message may follow only once the interface is set up and peer A is in place.
  ASSERT_TRUE(waitAfter(mark, "configured"));

  conn->sendText(peersMessage(peerListJson({{peerB, {"10.0.0.8/32"}, "", 5, {}}})));
  EXPECT_EQ(waitAfter(mark, "Updated"), "Updated 1 peers");
  EXPECT_TRUE(wgShowPeer(interfaceName, peerA)) << "a peer left out of the list stays";
  auto shownB = wgShowPeer(interfaceName, peerB);
  ASSERT_TRUE(shownB);
  EXPECT_EQ(shownB->keepalive, "5");

  // Three entries have unusable keys: "abc" has odd length, "zz" plus 62 zeros has the right
  // length but a wrong character, and 62 digits make only 31 bytes. The fourth is peer A with two
  // bad ranges out of three and a host under .invalid, a domain reserved never to resolve.
  conn->sendText(
      R"({"type":"peers","payload":[)"
      R"({"public_key":"abc"},)"
      R"({"public_key":"zz)" +
      std::string(62, '0') +
      R"("},)"
      R"({"public_key":")" +
      std::string(62, 'a') +
      R"("},)"
      R"({"public_key":")" +
      peerA +
      R"(","allowed_ips":["10.0.0.9","10.0.0.0/33","10.9.0.7/16"],"endpoint":"host.invalid:51820"}]})");
  // The lines follow the order of the entries. A bad key costs only its own entry, and a bad range
  // or endpoint only that value, so one peer is still counted as updated.
  std::vector<std::string> expected = {
      "Invalid peer public key: hex string must have even length",
      "Invalid peer public key: invalid hex character: z",
      "Failed to create peer key: incorrect key size: 31",
      "Invalid allowed IP: invalid CIDR address: 10.0.0.9",
      "Invalid allowed IP: invalid CIDR address: 10.0.0.0/33",
      "Invalid endpoint: ",
      "Updated 1 peers",
  };
  for (const auto& text : expected) {
    auto line = waitAfter(mark, text);
    ASSERT_TRUE(line) << text;
  }
  auto a = wgShowPeer(interfaceName, peerA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->endpoint, "192.0.2.7:51820")
      << "an endpoint that does not resolve keeps the old one";
  EXPECT_NE(a->allowedIPs.find("10.0.0.7/32"), std::string::npos) << a->allowedIPs;
  EXPECT_NE(a->allowedIPs.find("10.9.0.0/16"), std::string::npos) << a->allowedIPs;
  EXPECT_EQ(a->keepalive, "off") << "keepalive absent switches it off";
}

TEST_F(AgentJoin, PeersWithoutTheInterfaceGiveTheNotFoundChain) {
  auto conn = startAgent();
  ASSERT_NE(conn, nullptr);
  // No device was started and no registration reply was sent. A null payload still gets as far as
  // looking up the device, so the error is the missing interface and not the payload.
  conn->sendText(R"({"type":"peers","payload":null})");
  std::size_t mark = 0;
  EXPECT_EQ(waitAfter(mark, "Failed to update WireGuard peers"),
            "Failed to update WireGuard peers: failed to update peers: file does not exist");
}

}  // namespace
}  // namespace mesh
