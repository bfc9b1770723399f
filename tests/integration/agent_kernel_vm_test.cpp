// The real agent binary on a real kernel WireGuard: a test guest (scripts/vm) runs
// scripts/vm/agent-kernel-guest.sh, whose agents reach the controller fixture on this host's
// loopback through qemu's user network (10.0.2.2). The test plays the controller and reads the
// guest's console as it arrives: what the guest prints (`wg show`, `ip addr`, the agents' logs, a
// ping across the tunnel) is checked here.
#include "controller_server/controller_server.h"
#include "support/agent_process.h"
#include "support/host.h"
#include "support/peer_lists.h"
#include "support/test_keys.h"
#include "support/vm_guest.h"
#include "support/wg_dump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace mesh {
namespace {

using namespace std::chrono_literals;
using controller_server::ControllerConnection;
using controller_server::ControllerServer;
using std::chrono::milliseconds;
using testsupport::Console;
using testsupport::dumpFields;
using testsupport::GuestRun;
using testsupport::hexToBase64;
using testsupport::ListedPeer;
using testsupport::peerListJson;
using testsupport::RegisterReply;
using testsupport::testKeyHex;

const std::string kSourceDir = MESH_SOURCE_DIR;
// Covers a cold guest image (prepare.sh building the initramfs) and boot under emulation.
constexpr milliseconds kBootTimeout = 240s;
// One step of the guest script: the guest itself gives up on a step after 90 s.
constexpr milliseconds kStepTimeout = 120s;

// The text of a JSON string member `"name":"..."` in a message (no escapes in what we look for).
std::string stringMember(const std::string& message, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  std::size_t at = message.find(key);
  if (at == std::string::npos) {
    return {};
  }
  at += key.size();
  return message.substr(at, message.find('"', at) - at);
}

std::string registerReply(const std::string& nodeID, const std::string& ip,
                          const std::vector<ListedPeer>& peers = {}) {
  return RegisterReply().nodeID(nodeID).ip(ip).peers(peerListJson(peers)).text();
}

// The message part of the agent's log lines in a block.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    out.push_back(testsupport::messageOf(line));
  }
  return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class AgentKernelVm : public ::testing::Test {
 protected:
  void SetUp() override {
    // A cold cache downloads the guest's kernel, so this runs before the network is private.
    ASSERT_EQ(testsupport::shell("bash " + kSourceDir + "/scripts/vm/prepare.sh >/dev/null"), 0);
    // qemu's user network then reaches only this namespace's loopback.
    ASSERT_TRUE(testsupport::enterPrivateNetworkNamespace());
    controller = std::make_unique<ControllerServer>();
    char pattern[] = "/tmp/agent-kernel-vm.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    workDir = pattern;
    std::ofstream(workDir + "/controller-port") << controller->port() << "\n";
    guest = std::make_unique<GuestRun>(
        std::vector<std::string>{"bash", kSourceDir + "/scripts/vm/run.sh", "--net", "--timeout",
                                 "480", "--pidfile", workDir + "/qemu.pid", "--bin",
                                 testsupport::agentBinary(), "--file",
                                 workDir + "/controller-port:/test/controller-port",
                                 kSourceDir + "/scripts/vm/agent-kernel-guest.sh"},
        workDir + "/console.log", workDir + "/qemu.pid");
    ASSERT_TRUE(guest->started());
    console =
        std::make_unique<Console>(workDir + "/console.log", [this] { return guest->running(); });
  }

  void TearDown() override {
    if (HasFailure() && console) {
      std::cout << "---- guest console ----\n" << console->all() << "---- end ----\n";
    }
    guest.reset();
    controller.reset();
    if (!workDir.empty()) {
      std::filesystem::remove_all(workDir);
    }
  }

  // The next agent connection and the registration it sent.
  struct Agent {
    std::shared_ptr<ControllerConnection> conn;
    std::string name;
    std::string publicKey;  // hexadecimal, as registered
  };
  std::optional<Agent> nextAgent(milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::shared_ptr<ControllerConnection> conn;
    while (!conn && guest->running() && std::chrono::steady_clock::now() < deadline) {
      conn = controller->waitForConnection(1s);
    }
    if (!conn) {
      return std::nullopt;
    }
    auto registration = conn->nextMessage(30s);
    if (!registration) {
      return std::nullopt;
    }
    return Agent{conn, stringMember(*registration, "node_name"),
                 stringMember(*registration, "public_key")};
  }

  std::vector<std::string> block(const std::string& name) {
    auto lines = console->waitForBlock(name, kStepTimeout);
    EXPECT_TRUE(lines) << "no block " << name;
    return lines.value_or(std::vector<std::string>{});
  }

  void createsKeysAndAddressesTheInterface();
  void refusesADummyInterfaceOfTheName();
  void twoAgentsPingAcrossTheTunnel();
  void refusesWhatTheAddressSpaceRuleRefuses();

  std::unique_ptr<ControllerServer> controller;
  std::string workDir;
  std::unique_ptr<Console> console;
  std::unique_ptr<GuestRun> guest;
};

// Step 1: no interface of that name in the guest.
void AgentKernelVm::createsKeysAndAddressesTheInterface() {
  auto agent = nextAgent(kBootTimeout);
  ASSERT_TRUE(agent) << "no registration from the guest";
  EXPECT_EQ(agent->name, "vm-create");
  ASSERT_EQ(agent->publicKey.size(), 64u);
  std::string peer = testKeyHex(0x71);
  // With two peers the kernel would refuse (an endpoint without a host, a keep-alive past 65535):
  // each goes in without that setting, and neither costs the others.
  std::string noHost = testKeyHex(0x72);
  std::string longKeepAlive = testKeyHex(0x73);
  agent->conn->sendText(registerReply("node-3", "10.0.0.3",
                                      {{peer, {"10.0.0.7/32"}, "10.0.2.99:51820", 25, {}},
                                       {noHost, {"10.0.0.8/32"}, ":51820", {}, {}},
                                       {longKeepAlive, {"10.0.0.9/32"}, "", 70000, {}}}));

  // The key the kernel holds is the one whose public key was registered.
  auto derived = console->waitForLine("MESH-DERIVED-PUBLIC-KEY ", kStepTimeout);
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, "MESH-DERIVED-PUBLIC-KEY " + hexToBase64(agent->publicKey));

  auto dump = block("create-dump");
  ASSERT_EQ(dump.size(), 4u) << "the interface line and three peer lines";
  auto device = dumpFields(dump[0]);
  ASSERT_EQ(device.size(), 4u);
  EXPECT_EQ(device[1], hexToBase64(agent->publicKey));
  auto peerLine = dumpFields(dump[1]);
  ASSERT_EQ(peerLine.size(), 8u);
  EXPECT_EQ(peerLine[0], hexToBase64(peer));
  EXPECT_EQ(peerLine[2], "10.0.2.99:51820");
  EXPECT_EQ(peerLine[3], "10.0.0.7/32");
  EXPECT_EQ(peerLine[7], "25");
  auto noHostLine = dumpFields(dump[2]);
  ASSERT_EQ(noHostLine.size(), 8u);
  EXPECT_EQ(noHostLine[0], hexToBase64(noHost));
  EXPECT_EQ(noHostLine[2], "(none)");
  EXPECT_EQ(noHostLine[3], "10.0.0.8/32");
  auto keepAliveLine = dumpFields(dump[3]);
  ASSERT_EQ(keepAliveLine.size(), 8u);
  EXPECT_EQ(keepAliveLine[0], hexToBase64(longKeepAlive));
  EXPECT_EQ(keepAliveLine[3], "10.0.0.9/32");
  EXPECT_EQ(keepAliveLine[7], "off");

  auto addr = block("create-addr");
  ASSERT_FALSE(addr.empty());
  std::size_t open = addr[0].find('<');
  std::size_t close = addr[0].find('>');
  ASSERT_NE(close, std::string::npos) << addr[0];
  std::string flags = "," + addr[0].substr(open + 1, close - open - 1) + ",";
  EXPECT_NE(flags.find(",UP,"), std::string::npos) << addr[0];
  std::string addrText;
  for (const auto& line : addr) {
    addrText += line + "\n";
  }
  EXPECT_NE(addrText.find("inet 10.0.0.3/24 "), std::string::npos) << addrText;

  auto log = messages(block("create-log"));
  EXPECT_TRUE(contains(log, "Registered with controller: node-3 at 10.0.0.3"));
  EXPECT_TRUE(contains(log, "Updated 3 peers"));
  EXPECT_TRUE(contains(log, "Invalid endpoint: address :51820: missing host in address"));
  EXPECT_TRUE(contains(log, "Invalid keep-alive for peer " + longKeepAlive +
                                ": 70000 (allowed 0 to 65535 seconds)"));
  EXPECT_TRUE(contains(log, "WireGuard interface wgk0 configured"));
  for (const auto& line : log) {
    EXPECT_FALSE(line.starts_with("Interface wgk0 already exists")) << line;
    EXPECT_FALSE(line.starts_with("Failed")) << line;
  }
}

// Step 2: wgk1 is a dummy interface.
void AgentKernelVm::refusesADummyInterfaceOfTheName() {
  auto agent = nextAgent(kStepTimeout);
  ASSERT_TRUE(agent) << "no registration from the second agent";
  EXPECT_EQ(agent->name, "vm-dummy");
  agent->conn->sendText(registerReply("node-4", "10.0.0.4"));
  auto log = messages(block("dummy-log"));
  // `ip` exits with status 2 when the kernel refuses the new link ("File exists").
  EXPECT_TRUE(contains(log,
                       "Failed to setup WireGuard: failed to create interface: failed to "
                       "create WireGuard interface: exit status 2"))
      << console->all();
  EXPECT_FALSE(contains(log, "WireGuard interface wgk1 configured"));
  auto link = block("dummy-link");
  ASSERT_GE(link.size(), 3u);
  EXPECT_NE(link[2].find("dummy"), std::string::npos) << link[2];
}

// Step 3: two agents in namespaces of their own, told of each other by "peers" messages.
void AgentKernelVm::twoAgentsPingAcrossTheTunnel() {
  std::optional<Agent> ns1;
  std::optional<Agent> ns2;
  for (int i = 0; i < 2; ++i) {
    auto agent = nextAgent(kStepTimeout);
    ASSERT_TRUE(agent) << "no registration from the agents in the namespaces";
    if (agent->name == "vm-ns1") {
      ns1 = agent;
    } else if (agent->name == "vm-ns2") {
      ns2 = agent;
    }
  }
  ASSERT_TRUE(ns1 && ns2);
  ns1->conn->sendText(registerReply("node-1", "10.0.0.1"));
  ns2->conn->sendText(registerReply("node-2", "10.0.0.2"));

  auto port1 = console->waitForLine("MESH-PORT ns1 ", kStepTimeout);
  auto port2 = console->waitForLine("MESH-PORT ns2 ", kStepTimeout);
  ASSERT_TRUE(port1 && port2);
  std::string listen1 = port1->substr(std::string("MESH-PORT ns1 ").size());
  std::string listen2 = port2->substr(std::string("MESH-PORT ns2 ").size());
  ASSERT_FALSE(listen1.empty());
  ASSERT_FALSE(listen2.empty());
  auto peersMessage = [](const Agent& other, const std::string& endpoint,
                         const std::string& allowed) {
    return testsupport::peersMessage(
        peerListJson({{other.publicKey, {allowed}, endpoint, {}, {}}}));
  };
  ns1->conn->sendText(peersMessage(*ns2, "192.0.2.2:" + listen2, "10.0.0.2/32"));
  ns2->conn->sendText(peersMessage(*ns1, "192.0.2.1:" + listen1, "10.0.0.1/32"));

  auto ping = block("ping");
  auto status = console->waitForLine("MESH-PING ", kStepTimeout);
  ASSERT_TRUE(status);
  std::string pingText;
  for (const auto& line : ping) {
    pingText += line + "\n";
  }
  EXPECT_EQ(*status, "MESH-PING 0") << pingText;
  EXPECT_NE(pingText.find("bytes from 10.0.0.2"), std::string::npos) << pingText;

  // Each side holds the other as its peer, with the endpoint and address the controller gave.
  struct Side {
    std::string block;
    const Agent& peer;
    std::string endpoint;
    std::string allowed;
  } sides[] = {{"ns1-dump", *ns2, "192.0.2.2:" + listen2, "10.0.0.2/32"},
               {"ns2-dump", *ns1, "192.0.2.1:" + listen1, "10.0.0.1/32"}};
  for (const auto& side : sides) {
    SCOPED_TRACE(side.block);
    auto dump = block(side.block);
    ASSERT_EQ(dump.size(), 2u);
    auto peerLine = dumpFields(dump[1]);
    ASSERT_EQ(peerLine.size(), 8u);
    EXPECT_EQ(peerLine[0], hexToBase64(side.peer.publicKey));
    EXPECT_EQ(peerLine[2], side.endpoint);
    EXPECT_EQ(peerLine[3], side.allowed);
    EXPECT_NE(peerLine[4], "0") << "a handshake took place";
  }
  for (const auto& [name, interfaceName] : {std::pair{"ns1-log", "wgk2"}, {"ns2-log", "wgk3"}}) {
    SCOPED_TRACE(name);
    auto log = messages(block(name));
    EXPECT_TRUE(contains(log, std::string("WireGuard interface ") + interfaceName + " configured"));
    EXPECT_TRUE(contains(log, "Updated 0 peers"));
    EXPECT_TRUE(contains(log, "Updated 1 peers"));
  }
}

// Step 4: in ns1, whose wgk2 still holds ns2 as a peer at 192.0.2.2, an overlay address and a
// route outside the allowed ranges and a route over the host's network are refused; the valid
// route goes in with the agent's mark, and the valid address replaces the agent's earlier one.
void AgentKernelVm::refusesWhatTheAddressSpaceRuleRefuses() {
  auto agent = nextAgent(kStepTimeout);
  ASSERT_TRUE(agent) << "no registration from the agent of the bounds step";
  EXPECT_EQ(agent->name, "vm-bounds");
  agent->conn->sendText(registerReply("node-1", "8.8.8.2"));
  // The valid route last: once it is in, the refusals before it are logged.
  agent->conn->sendText(
      R"({"type":"subnet_update","payload":{"subnet_routes":[{"node_id":"node-2",)"
      R"("node_name":"ns2","subnets":["8.8.8.0/24","192.0.2.0/25","10.20.0.0/24"],)"
      R"("active":true}]}})");
  agent->conn->sendText(registerReply("node-1", "10.0.0.5"));

  auto routes = block("bounds-routes");
  ASSERT_EQ(routes.size(), 1u) << ::testing::PrintToString(routes);
  EXPECT_TRUE(routes[0].starts_with("10.20.0.0/24 via 192.0.2.2 dev v12")) << routes[0];
  std::string addrText;
  for (const auto& line : block("bounds-addr")) {
    addrText += line + "\n";
  }
  EXPECT_NE(addrText.find("inet 10.0.0.5/24 "), std::string::npos) << addrText;
  EXPECT_EQ(addrText.find("inet 8.8.8.2"), std::string::npos) << addrText;
  EXPECT_EQ(addrText.find("inet 10.0.0.1/24"), std::string::npos) << addrText;

  auto log = messages(block("bounds-log"));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.starts_with("Failed to setup WireGuard: ") &&
           line.ends_with(
               "failed to add IP address: address 8.8.8.2 refused: "
               "outside the allowed ranges");
  })) << ::testing::PrintToString(log);
  EXPECT_TRUE(contains(
      log,
      "Warning: Failed to add route for 8.8.8.0/24 via 192.0.2.2: outside the allowed ranges"));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.starts_with("Warning: Failed to add route for 192.0.2.0/25 via 192.0.2.2: ");
  })) << ::testing::PrintToString(log);
  EXPECT_TRUE(contains(log, "WireGuard interface wgk2 configured"));
}

TEST_F(AgentKernelVm, CreatesTheInterfaceRefusesAForeignOneAndCarriesTrafficBetweenTwoAgents) {
  {
    SCOPED_TRACE("create");
    createsKeysAndAddressesTheInterface();
  }
  {
    SCOPED_TRACE("dummy");
    refusesADummyInterfaceOfTheName();
  }
  {
    SCOPED_TRACE("pair");
    twoAgentsPingAcrossTheTunnel();
  }
  {
    SCOPED_TRACE("bounds");
    refusesWhatTheAddressSpaceRuleRefuses();
  }
  // After a failure the guest may still sit in one of its own waits; it is not waited for.
  EXPECT_EQ(guest->waitExit(HasFailure() ? 1s : 60s), 0) << "the guest script's exit status";
}

}  // namespace
}  // namespace mesh
