// What the controller sends is held to bounds before it reaches the host or the log: settings a
// device would refuse, routes that would cut the agent off, addresses that would pile up,
// messages too large for the agent's memory, a controller that stops reading, text that would
// forge log lines. And a host that starts the agent with SIGCHLD ignored still gets its commands
// run. Each test runs the real agent in a private network namespace.
#include "faults/fault_harness.h"
#include "support/host.h"
#include "support/test_keys.h"
#include "support/wg_dump.h"
#include "support/wireguard_go.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace mesh::faults {
namespace {

using testsupport::hexToBase64;
using testsupport::shell;
using testsupport::shellOutput;
using testsupport::testKeyHex;
using testsupport::wgShowPeer;
using Clock = std::chrono::steady_clock;

const std::string kSystemPathEntry = std::string("PATH=") + kSystemPath;

// A peer as the controller lists it; an empty endpoint and no keep-alive are left out.
struct PeerEntry {
  unsigned char keySeed;
  std::string allowedIP;
  std::string endpoint;
  std::optional<long long> keepAlive;
};

testsupport::ListedPeer listed(const PeerEntry& peer) {
  return {testKeyHex(peer.keySeed), {peer.allowedIP}, peer.endpoint, peer.keepAlive, {}};
}

std::string peerJson(const PeerEntry& peer) { return testsupport::peerJson(listed(peer)); }

std::string peersMessage(const std::vector<PeerEntry>& peers) {
  std::vector<testsupport::ListedPeer> list;
  for (const auto& peer : peers) list.push_back(listed(peer));
  return testsupport::peersMessage(testsupport::peerListJson(list));
}

// A list of `count` zeros: "[0,0,...,0]".
std::string zeros(std::size_t count) {
  std::string list(2 * count + 1, ',');
  list.front() = '[';
  for (std::size_t i = 1; i < list.size(); i += 2) {
    list[i] = '0';
  }
  list.back() = ']';
  return list;
}

// A list of one element: "[element]".
std::string listOf(const std::string& element) {
  std::string list = "[";
  list += element;
  list += ']';
  return list;
}

// A list of copies of `element` of about `bytes` bytes in all: "[e,e,...,e]".
std::string listOfAbout(const std::string& element, std::size_t bytes) {
  const std::size_t count = std::max<std::size_t>(1, bytes / (element.size() + 1));
  std::string list;
  list.reserve(count * (element.size() + 1) + 1);
  list += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      list += ',';
    }
    list += element;
  }
  list += ']';
  return list;
}

// Starts a new high-water mark of the process's resident memory at what it holds now.
void resetPeakResident(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Whether a log line holds a control character: C0, DEL, or C1 (U+0080..U+009F, C2 80..C2 9F).
bool hasControlCharacter(const std::string& line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    if (c < 0x20 || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) {
      return true;
    }
  }
  return false;
}

class ControllerBounds : public FaultTest {
 protected:
  // The agent on a wireguard-go interface with the host's own `ip`, registered.
  std::shared_ptr<ControllerConnection> startOnWireGuard() {
    wireguard = std::make_unique<testsupport::WireGuardGo>(interfaceName);
    EXPECT_TRUE(wireguard->ready());
    return startRegistered({kSystemPathEntry});
  }

  // The last few messages: enough to see what went wrong after an agent logged millions.
  std::string lastMessages(std::size_t count = 15) {
    auto lines = agent->rawLines();
    std::string text;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
      text += "\n  " + testsupport::messageOf(lines[i]);
    }
    return text;
  }

  // expectHandles for a busy agent: the message is handled after everything sent before it.
  void expectStillHandles(ControllerConnection& conn, const std::string& kind,
                          std::chrono::milliseconds timeout) {
    std::size_t mark = agent->lineCount();
    conn.sendText(R"({"type":")" + kind + R"("})");
    EXPECT_TRUE(waitAfter(mark, "Unknown message type: " + kind, timeout))
        << "alive: " << alive(agent->pid()) << ", last lines:" << lastMessages();
  }

  // expectRegistersAgain for a busy agent.
  std::shared_ptr<ControllerConnection> expectRegistersAgainAfterMany() {
    auto conn = controller->waitForConnection(20s);
    EXPECT_NE(conn, nullptr) << "last lines:" << lastMessages();
    if (conn) {
      EXPECT_EQ(conn->nextMessage(5s).value_or("<none>"), registration);
    }
    return conn;
  }

  std::unique_ptr<testsupport::WireGuardGo> wireguard;
};

TEST_F(ControllerBounds, PeerSettingsTheDeviceWouldRefuseAreLeftOutAndNoPeerIsLost) {
  auto conn = startOnWireGuard();
  ASSERT_NE(conn, nullptr);
  struct Case {
    PeerEntry peer;
    std::string logged;  // the start of the line that the bad setting gives; empty for none
    std::string shownEndpoint;
    std::string shownKeepAlive;
  } cases[] = {
      {{0xa1, "10.0.0.11/32", "198.51.100.1:51820", 25}, "", "198.51.100.1:51820", "25"},
      {{0xb1, "10.0.0.12/32", "198.51.100.7:", {}}, "Invalid endpoint: ", "(none)", "off"},
      {{0xb2, "10.0.0.13/32", "[fd00::8]:", {}}, "Invalid endpoint: ", "(none)", "off"},
      {{0xb3, "10.0.0.14/32", ":51820", {}}, "Invalid endpoint: ", "(none)", "off"},
      {{0xb4, "10.0.0.15/32", ":", {}}, "Invalid endpoint: ", "(none)", "off"},
      {{0xc1, "10.0.0.16/32", "", -1}, "Invalid keep-alive for peer ", "(none)", "off"},
      {{0xc2, "10.0.0.17/32", "", 65536}, "Invalid keep-alive for peer ", "(none)", "off"},
      {{0xc3, "10.0.0.18/32", "", 70000}, "Invalid keep-alive for peer ", "(none)", "off"},
      {{0xd1, "10.0.0.19/32", "198.51.100.9:51820", 25}, "", "198.51.100.9:51820", "25"},
  };
  std::vector<PeerEntry> list;
  for (const auto& c : cases) {
    list.push_back(c.peer);
  }
  std::size_t mark = agent->lineCount();
  ASSERT_TRUE(conn->sendText(peersMessage(list)));
  // One line per bad setting, in list order (the endpoint lines come first in this list).
  for (const auto& c : cases) {
    if (c.logged.empty()) {
      continue;
    }
    SCOPED_TRACE(peerJson(c.peer));
    auto line = waitAfterAny(mark, {c.logged, "Updated ", "Failed to update WireGuard peers"});
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with(c.logged)) << *line;
    if (c.peer.keepAlive) {
      EXPECT_NE(line->find(std::to_string(*c.peer.keepAlive)), std::string::npos) << *line;
    }
  }
  EXPECT_EQ(waitAfterAny(mark, {"Updated ", "Failed to update WireGuard peers"}),
            "Updated " + std::to_string(std::size(cases)) + " peers");
  for (const auto& c : cases) {
    SCOPED_TRACE(peerJson(c.peer));
    auto shown = wgShowPeer(interfaceName, testKeyHex(c.peer.keySeed));
    ASSERT_TRUE(shown) << "the device does not hold the peer";
    EXPECT_EQ(shown->endpoint, c.shownEndpoint);
    EXPECT_EQ(shown->allowedIPs, c.peer.allowedIP);
    EXPECT_EQ(shown->keepalive, c.shownKeepAlive);
  }

  // A later list without a port for a peer that has a working endpoint: the device keeps the
  // endpoint it had, and the rest of the peer's entry is applied.
  ASSERT_TRUE(conn->sendText(
      R"({"type":"peers","payload":[{"public_key":")" + testKeyHex(0xa1) +
      R"(","allowed_ips":["10.0.0.11/32","10.0.0.21/32"],"endpoint":"198.51.100.1:"}]})"));
  auto refused = waitAfterAny(mark, {"Invalid endpoint: ", "Updated "});
  EXPECT_TRUE(refused && refused->starts_with("Invalid endpoint: ")) << refused.value_or("<none>");
  EXPECT_EQ(waitAfterAny(mark, {"Updated ", "Failed to update WireGuard peers"}),
            "Updated 1 peers");
  auto a = wgShowPeer(interfaceName, testKeyHex(0xa1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->endpoint, "198.51.100.1:51820");
  EXPECT_NE(a->allowedIPs.find("10.0.0.21/32"), std::string::npos) << a->allowedIPs;
}

TEST_F(ControllerBounds, RoutesThatWouldCutTheAgentOffAreRefusedAndOthersInstalled) {
  auto conn = startOnWireGuard();
  ASSERT_NE(conn, nullptr);
  const std::string gateway = "198.51.100.7";
  std::size_t mark = agent->lineCount();
  ASSERT_TRUE(conn->sendText(peersMessage({{0x51, "10.0.0.7/32", gateway + ":51820", {}}})));
  ASSERT_EQ(waitAfter(mark, "Updated "), "Updated 1 peers");
  // The gateway is reachable through the interface, so that `ip` itself takes every route.
  ASSERT_EQ(shell("ip link set " + interfaceName + " up"), 0);
  ASSERT_EQ(shell("ip route add " + gateway + "/32 dev " + interfaceName), 0);

  struct Refused {
    std::string subnet;
    std::string reason;
  } refused[] = {
      {"10.0.0.0/010", "not canonical"},  // `ip` would read /8
      {"10.1.2.3/16", "not canonical"},   // host bits set
      {"0.0.0.0/0", "prefix length 0"},
      {"::/0", "prefix length 0"},
      {"128.0.0.0/1", "contains the gateway"},
      {"198.51.100.0/24", "contains the gateway"},
      // The fixture listens on loopback: these hold the controller's address.
      {"0.0.0.0/1", "covers the controller's address"},
      {"127.0.0.0/8", "covers the controller's address"},
  };
  const std::string allowed = "192.168.77.0/24";
  std::string subnets;
  for (const auto& r : refused) {
    subnets += '"' + r.subnet + "\",";
  }
  subnets += '"' + allowed + '"';
  ASSERT_TRUE(conn->sendText(
      R"({"type":"subnet_update","payload":{"subnet_routes":[{"node_id":"n","node_name":"r",)"
      R"("subnets":[)" +
      subnets + R"(],"active":true}]}})"));
  ASSERT_TRUE(waitAfter(mark, "Received subnet update: 1 routes"));
  expectHandles(*conn, "after-routes");

  for (const auto& r : refused) {
    SCOPED_TRACE(r.subnet);
    const std::string warning =
        "Warning: Failed to add route for " + r.subnet + " via " + gateway + ": ";
    auto line = agent->waitForLine(warning, 0s, mark);
    EXPECT_NE(line.value_or("<no warning>").find(r.reason), std::string::npos)
        << line.value_or("<no warning>");
  }
  EXPECT_NE(shellOutput("ip route show " + allowed).find("via " + gateway), std::string::npos);
  // The allowed subnet is the only route through a gateway, in either family.
  EXPECT_EQ(gatewayRoutes(), std::set<std::string>{allowed});
}

TEST_F(ControllerBounds, EachRegistrationReplacesTheOverlayAddressAndNoOtherAddress) {
  auto conn = startOnWireGuard();
  ASSERT_NE(conn, nullptr);
  // An address the administrator put on the interface is none of the agent's business.
  ASSERT_EQ(shell("ip addr add 172.31.9.1/24 dev " + interfaceName), 0);
  std::size_t mark = agent->lineCount();
  for (const std::string ip : {"10.98.0.2", "192.168.50.77", "10.98.0.9"}) {
    SCOPED_TRACE(ip);
    ASSERT_TRUE(conn->sendText(RegisterReply().ip(ip).network("10.98.0.0/24").text()));
    EXPECT_EQ(waitAfterAny(mark, {" configured", "Failed to setup WireGuard"}),
              "WireGuard interface " + interfaceName + " configured");
  }
  EXPECT_EQ(ipv4Addresses(interfaceName), (std::set<std::string>{"10.98.0.9/24", "172.31.9.1/24"}));
}

TEST_F(ControllerBounds, RunningOutOfMemoryOnAMessageDoesNotEndTheAgent) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit in a limited address space";
#endif
  launcher = {"prlimit", "--as=1073741824", "--"};  // 1 GiB of address space
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"8-mb", zeros(4'000'000)},  // four million elements, none a peer
      // The zeros as one element: an agent that takes the message in logs one line for it, not
      // sixty million, while a whole document of it still takes far more than the limit.
      {"120-mb", listOf(zeros(60'000'000))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t mark = agent->lineCount();
    const std::string kind = std::string("after-") + c.name;
    // Either send may fail once the agent has given up on the connection.
    conn->sendText(testsupport::peersMessage(c.payload));
    c.payload = std::string();
    conn->sendText(R"({"type":")" + kind + R"("})");
    // The agent either dealt with the message (and handles the next one on the same
    // connection) or could not read it (and registers again); it never ends.
    auto outcome =
        waitAfterAny(mark, {"Unknown message type: " + kind, "WebSocket read error: "}, 180s);
    ASSERT_TRUE(outcome) << "exit status " << agent->waitExit(5s).value_or(-1)
                         << ", last lines:" << lastMessages();
    RecordProperty(std::string("outcome-") + c.name, *outcome);
    if (outcome->starts_with("WebSocket read error: ")) {
      conn = expectRegistersAgainAfterMany();
      ASSERT_NE(conn, nullptr);
    }
    expectStillHandles(*conn, kind + "-checked", 60s);
    ASSERT_TRUE(alive(agent->pid()));
  }
}

TEST_F(ControllerBounds, ManyNonPeersCostLittleMemoryAndAnOversizedMessageEndsTheConnection) {
  // In AddressSanitizer builds freed memory waits in a quarantine, which would count as growth.
  auto conn =
      startRegistered({"ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
  ASSERT_NE(conn, nullptr);
  const long peakBefore = peakResidentKiB(agent->pid());
  std::size_t mark = agent->lineCount();
  const std::size_t elements = 1'000'000;  // a message of 2 000 028 bytes
  ASSERT_TRUE(conn->sendText(testsupport::peersMessage(zeros(elements))));
  expectStillHandles(*conn, "after-zeros", 180s);
  const long peakAfter = peakResidentKiB(agent->pid());
  RecordProperty("peak_growth_kib", std::to_string(peakAfter - peakBefore));
  EXPECT_LT(peakAfter - peakBefore, 64 * 1024) << "peak KiB before " << peakBefore;
  // Each element still gives the line of a peer without a key, up to the cap, then their count;
  // the list as a whole its outcome.
  std::size_t elementLines = 0;
  const auto lines = agent->rawLines();
  for (std::size_t i = mark; i < lines.size(); ++i) {
    elementLines += lines[i].ends_with(" Failed to create peer key: incorrect key size: 0");
  }
  EXPECT_EQ(elementLines, 100u);
  EXPECT_TRUE(agent->waitForLine("\u2026 and 999900 more bad peers", 0s, mark));
  EXPECT_TRUE(agent->waitForLine("Failed to update WireGuard peers: ", 0s, mark));

  // More than 128 MiB in one message: the read fails before the agent takes it in.
  mark = agent->lineCount();
  std::string oversized((129u << 20), 'x');
  oversized.front() = '#';
  conn->sendText(oversized);  // fails once the agent has dropped the connection
  oversized = std::string();
  auto outcome =
      waitAfterAny(mark, {"WebSocket read error: ", "Failed to unmarshal message: "}, 120s);
  ASSERT_TRUE(outcome) << lastMessages();
  EXPECT_TRUE(outcome->starts_with("WebSocket read error: ")) << *outcome;
  auto again = expectRegistersAgainAfterMany();
  ASSERT_NE(again, nullptr);
  expectStillHandles(*again, "after-oversized", 10s);
}

TEST_F(ControllerBounds, ListElementsThatYieldNothingCostNoMemoryAndFewLines) {
  wireguard = std::make_unique<testsupport::WireGuardGo>(interfaceName);
  ASSERT_TRUE(wireguard->ready());
  const std::string key = testKeyHex(0x61);
  const std::string reply =
      R"({"type":"register","payload":{"node_id":"node-3","ip":"10.0.0.3","network":"10.0.0.0/24",)";
  // Each kind of list, as the message around it: the text before the list and after it.
  struct ListKind {
    const char* name;
    std::string before;
    std::string after;
    bool routes = false;  // a list of routes, which may also be filled with inactive ones
  } kinds[] = {
      {"peers", R"({"type":"peers","payload":)", "}"},
      {"register-peers", reply + R"("peers":)", "}}"},
      {"register-routes", reply + R"("peers":[],"subnet_routes":)", "}}", true},
      {"update-routes", R"({"type":"subnet_update","payload":{"subnet_routes":)", "}}", true},
      {"allowed-ips", R"({"type":"peers","payload":[{"public_key":")" + key + R"(","allowed_ips":)",
       "}]}"},
      {"peer-subnets", R"({"type":"peers","payload":[{"public_key":")" + key + R"(","subnets":)",
       "}]}"},
      {"route-subnets",
       R"({"type":"subnet_update","payload":{"subnet_routes":[{"node_id":"n","active":true,)"
       R"("subnets":)",
       "}]}}"},
  };
  const std::string inactive = R"({"node_id":"n","active":false,"subnets":["10.1.0.0/16"]})";
  constexpr std::size_t kListBytes = 4u << 20;
  // Targets for every message: the peak grows by at most three times the message, and what stays
  // after it is handled is no more than a small constant (none of these lists holds a record).
  // The peak of a list of empty containers is the message and, at most twice its length, the
  // JSON library's copy of the text since the last scalar (kept for its error messages, grown by
  // doubling): 3.0 × and the agent's own few buffers, which the constant allows for.
  constexpr long kConstantKiB = 512;
  // A sanitizer build measures the sanitizer's allocator and its shadow memory (an eighth of
  // every byte touched, resident for good), not the agent's: there the table is printed and the
  // lines and the agent's survival are checked, the memory targets only with the C library's
  // allocator that the agent ships with.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kProductionAllocator = false;
#else
  constexpr bool kProductionAllocator = true;
#endif
  std::printf("%-16s %-8s %10s %14s %12s %8s\n", "list", "element", "message KiB",
              "peak growth KiB", "held KiB", "lines");
  // One message to a fresh agent, its row of the table and the targets checked.
  auto measure = [&](const char* row, const std::string& column, std::string message) {
    SCOPED_TRACE(std::string(row) + " of " + column);
    const long messageKiB = static_cast<long>(message.size() / 1024);
    // A fresh agent for each message, so that what an earlier one left in the allocator's free
    // lists neither hides nor adds to this one's growth. Without a quarantine an AddressSanitizer
    // build's table shows growth, not freed memory waiting to be reused.
    auto conn = startRegistered(
        {kSystemPathEntry, "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
    ASSERT_NE(conn, nullptr);
    expectHandles(*conn, "warm-up");
    const pid_t pid = agent->pid();
    resetPeakResident(pid);
    const long before = residentKiB(pid);
    std::size_t mark = agent->lineCount();
    ASSERT_TRUE(conn->sendText(message));
    message = std::string();
    expectStillHandles(*conn, "after-list", 60s);
    const long peak = peakResidentKiB(pid) - before;
    const long held = residentKiB(pid) - before;
    const std::size_t lines = agent->lineCount() - mark;
    std::printf("%-16s %-8s %10ld %14ld %12ld %8zu\n", row, column.c_str(), messageKiB, peak, held,
                lines);
    if (kProductionAllocator) {
      EXPECT_LE(peak, 3 * messageKiB + kConstantKiB);
      EXPECT_LE(held, kConstantKiB);
    }
    // A hundred lines of each kind of complaint at most, their counts, and the outcome.
    EXPECT_LE(lines, 220u) << lastMessages();
  };
  for (const auto& kind : kinds) {
    std::vector<std::string> elements = {"0", "{}", "[]"};
    if (kind.routes) {
      elements.push_back(inactive);
    }
    for (const auto& element : elements) {
      measure(kind.name, element.substr(0, 8),
              kind.before + listOfAbout(element, kListBytes) + kind.after);
    }
  }
  // One long text: the kind (which a line shows 4 KiB of) and a member that is ignored, as text
  // and as invalid UTF-8, whose every byte is read as the three of U+FFFD.
  const std::string invalid(kListBytes, '\xff');
  const std::string text(kListBytes, 'k');
  measure("kind", "bad UTF-8", R"({"type":")" + invalid + R"("})");
  const std::string replacements = [] {
    std::string start;
    while (start.size() + 3 <= 4096) {  // a line shows 4 KiB of a text, whole characters
      start += "\xef\xbf\xbd";
    }
    return start;
  }();
  EXPECT_TRUE(agent->waitForLine("Unknown message type: " + replacements + "\u2026(" +
                                     std::to_string(3 * kListBytes) + " bytes)",
                                 0s))
      << lastMessages();
  measure("kind", "text", R"({"type":")" + text + R"("})");
  measure("ignored member", "bad UTF-8",
          R"({"type":"peers","note":")" + invalid + R"(","payload":[]})");
}

TEST_F(ControllerBounds, EachKindOfComplaintIsCappedPerMessageAndLongTextsAreCut) {
  auto conn = startOnWireGuard();
  ASSERT_NE(conn, nullptr);
  // 150 elements that make no peer, then a peer with 150 allowed IPs that are not prefixes.
  std::string peers = "[";
  for (int i = 0; i < 150; ++i) {
    peers += "0,";
  }
  peers += R"({"public_key":")" + testKeyHex(0x71) + R"(","endpoint":"198.51.100.7:51820",)";
  peers += R"("allowed_ips":["10.0.0.71/32")";
  for (int i = 0; i < 150; ++i) {
    peers += ",\"bad-" + std::to_string(i) + '"';
  }
  peers += "]}]";
  // The cap holds per message: the same list twice gives the same lines twice.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t start = agent->lineCount();
    std::size_t mark = start;
    ASSERT_TRUE(conn->sendText(testsupport::peersMessage(peers)));
    ASSERT_EQ(waitAfter(mark, "Updated "), "Updated 1 peers");
    const auto messages = agent->messages();
    const std::vector<std::string> logged(messages.begin() + static_cast<long>(start),
                                          messages.begin() + static_cast<long>(mark));
    std::size_t keyLines = 0;
    std::size_t ipLines = 0;
    for (const auto& message : logged) {
      keyLines += message == "Failed to create peer key: incorrect key size: 0";
      ipLines += message.starts_with("Invalid allowed IP: invalid CIDR address: bad-");
    }
    EXPECT_EQ(keyLines, 100u);
    EXPECT_EQ(ipLines, 100u);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "\u2026 and 50 more bad peers"), 1);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "\u2026 and 50 more bad allowed IPs"), 1);
    EXPECT_EQ(logged.back(), "Updated 1 peers");
  }

  // Refused routes: 150 prefixes with host bits set, refused whatever else holds.
  std::size_t mark = agent->lineCount();
  ASSERT_EQ(shell("ip link set " + interfaceName + " up"), 0);
  std::string subnets = R"("10.77.0.1/16")";
  for (int i = 0; i < 149; ++i) {
    subnets += ",\"10." + std::to_string(i) + ".0.1/24\"";
  }
  ASSERT_TRUE(conn->sendText(
      R"({"type":"subnet_update","payload":{"subnet_routes":[{"node_id":"n","active":true,)"
      R"("subnets":[)" +
      subnets + "]}]}}"));
  ASSERT_TRUE(waitAfter(mark, "Received subnet update: 1 routes"));
  expectHandles(*conn, "after-routes");
  std::size_t routeLines = 0;
  for (const auto& message : agent->messages()) {
    routeLines += message.starts_with("Warning: Failed to add route for 10.");
  }
  EXPECT_EQ(routeLines, 100u);
  EXPECT_TRUE(agent->waitForLine("\u2026 and 50 more refused routes", 0s, mark));

  // The controller's text inside a line: 4 KiB of it, then "…" and its full length.
  mark = agent->lineCount();
  const std::string kind(10000, 'k');
  ASSERT_TRUE(conn->sendText(R"({"type":")" + kind + R"("})"));
  EXPECT_EQ(waitAfter(mark, "Unknown message type: "),
            "Unknown message type: " + std::string(4096, 'k') + "\u2026(10000 bytes)");
  const std::string longPrefix(5000, 'x');
  ASSERT_TRUE(
      conn->sendText(testsupport::peersMessage(R"([{"public_key":")" + testKeyHex(0x71) +
                                               R"(","allowed_ips":[")" + longPrefix + R"("]}])")));
  const std::string error = "invalid CIDR address: " + longPrefix;
  EXPECT_EQ(waitAfter(mark, "Invalid allowed IP: "),
            "Invalid allowed IP: " + error.substr(0, 4096) + "\u2026(" +
                std::to_string(error.size()) + " bytes)");
}

TEST_F(ControllerBounds, LinesOfElementsThatMakeNoPeerComeInListOrder) {
  auto conn = startOnWireGuard();
  ASSERT_NE(conn, nullptr);
  const std::string list = R"([{"public_key":"abc"},5,"x"])";
  const std::vector<std::string> listLines = {
      "Invalid peer public key: hex string must have even length",
      "Failed to create peer key: incorrect key size: 0",
      "Failed to create peer key: incorrect key size: 0",
      "Updated 0 peers",
  };
  // A "peers" message: the lines in list order.
  std::size_t mark = agent->lineCount();
  ASSERT_TRUE(conn->sendText(testsupport::peersMessage(list)));
  ASSERT_TRUE(waitAfter(mark, "Updated "));
  auto messages = agent->messages();
  EXPECT_EQ(std::vector<std::string>(messages.end() - 4, messages.end()), listLines);

  // A registration reply: the list's lines at the step that applies it, after the interface's.
  mark = agent->lineCount();
  ASSERT_TRUE(conn->sendText(
      R"({"type":"register","payload":{"node_id":"node-3","ip":"10.0.0.3","network":"10.0.0.0/24",)"
      R"("peers":)" +
      list + "}}"));
  ASSERT_TRUE(waitAfter(mark, " configured"));
  messages = agent->messages();
  std::vector<std::string> expected = {"Registered with controller: node-3 at 10.0.0.3",
                                       "Interface " + interfaceName + " already exists"};
  expected.insert(expected.end(), listLines.begin(), listLines.end());
  expected.push_back("WireGuard interface " + interfaceName + " configured");
  ASSERT_GE(messages.size(), expected.size());
  EXPECT_EQ(
      std::vector<std::string>(messages.end() - static_cast<long>(expected.size()), messages.end()),
      expected);
}

TEST_F(ControllerBounds, ShutdownIsPromptWhileAnUpdateWaitsForAControllerThatStoppedReading) {
  const auto started = Clock::now();
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  std::size_t mark = agent->lineCount();
  // With a node ID the agent sends an update on every tick.
  ASSERT_TRUE(conn->sendText(RegisterReply().text()));
  ASSERT_TRUE(waitAfter(mark, "Registered with controller: node-3"));

  // The controller reads nothing more and floods the agent with pings: the agent's pongs fill
  // the socket buffers in both directions, and then every write of the agent waits.
  conn->stopReading();
  std::string pings;
  for (int i = 0; i < 1000; ++i) {
    pings += rawFrame(true, 0, 9, std::string(125, 'p'));
  }
  std::atomic<bool> flooding{true};
  std::atomic<long> batches{0};
  std::thread flood([&] {
    while (flooding && conn->writeRaw(pings)) {
      ++batches;
    }
  });
  // The first update tick comes 30 s after the start; its write waits behind the pongs.
  std::this_thread::sleep_until(started + 33s);
  const long written = batches;
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(batches.load(), written) << "the agent still reads the flood";

  agent->signal(SIGTERM);
  auto status = agent->waitExit(5s);
  if (!status) {
    agent->signal(SIGKILL);  // ends the connection, and with it the flood's waiting write
    agent->waitExit(10s);
  }
  flooding = false;
  flood.join();
  EXPECT_EQ(status, 0) << lastMessages();
  EXPECT_TRUE(agent->waitForLine("Shutting down Linux client...", 1s));
}

TEST_F(ControllerBounds, ControllerTextCannotForgeOrColourLogLines) {
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  auto kind = [](const std::string& jsonText) { return R"({"type":")" + jsonText + R"("})"; };
  struct Case {
    const char* what;
    std::string message;
    std::string logged;  // the whole message of the line it gives
  } cases[] = {
      {"a line feed and a date in the node ID",
       R"({"type":"register","payload":{"node_id":"a\n2099/01/01 00:00:00 FORGED LINE",)"
       R"("ip":"10.0.0.3","network":"10.0.0.0/24","peers":[]}})",
       R"(Registered with controller: a\n2099/01/01 00:00:00 FORGED LINE at 10.0.0.3)"},
      {"a terminal title sequence", kind(R"(\u001b]0;owned\u0007)"),
       R"(Unknown message type: \x1b]0;owned\x07)"},
      {"DEL", kind("del\x7f"), R"(Unknown message type: del\x7f)"},
      {"the C1 control CSI", kind(R"(csi\u009b)"), R"(Unknown message type: csi\u009b)"},
      {"a tab", kind(R"(tab\there)"), R"(Unknown message type: tab\there)"},
      {"printable text beyond ASCII", kind("zürich-節点"), "Unknown message type: zürich-節点"},
      // Characters that show as nothing or break the line: a right-to-left override that would
      // show "txt.exe" as "exe.txt", a line separator, a zero width space, a byte order mark.
      {"bidirectional controls", kind(R"(rlo\u202etxt.exe\u2066\u200f\u061c)"),
       R"(Unknown message type: rlo\u202etxt.exe\u2066\u200f\u061c)"},
      {"separators and invisibles", kind(R"(a\u2028b\u2029c\u200bd\ufeffe\u0085)"),
       R"(Unknown message type: a\u2028b\u2029c\u200bd\ufeffe\u0085)"},
  };
  std::size_t mark = agent->lineCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(conn->sendText(c.message));
    const std::string start = c.logged.substr(0, c.logged.find(": ") + 2);
    EXPECT_EQ(waitAfter(mark, start), c.logged);
  }
  expectHandles(*conn, "after-forgeries");
  for (const auto& message : agent->messages()) {
    EXPECT_FALSE(message.starts_with("FORGED LINE")) << message;
  }
  // The lines come without their line feed: no control character is left in any of them.
  for (const auto& line : agent->rawLines()) {
    EXPECT_FALSE(hasControlCharacter(line)) << ::testing::PrintToString(line);
  }
}

TEST_F(ControllerBounds, IgnoredChildSignalsDoNotBreakTheHostCommands) {
  // A service manager or shell may start the agent with SIGCHLD ignored; exec keeps that. The
  // launcher is first tried on a program that shows what it inherits.
  launcher = {"env", "--ignore-signal=CHLD", "--"};
  std::istringstream shown(
      shellOutput("env --ignore-signal=CHLD -- grep SigIgn /proc/self/status"));
  std::string name, mask;
  shown >> name >> mask;
  ASSERT_TRUE(!mask.empty() && (std::stoull(mask, nullptr, 16) & (1ull << (SIGCHLD - 1))))
      << "SigIgn of the launched program: " << mask;

  auto conn = startOnWireGuard();
  ASSERT_NE(conn, nullptr);
  std::size_t mark = agent->lineCount();
  ASSERT_TRUE(conn->sendText(RegisterReply().text()));
  EXPECT_EQ(waitAfterAny(mark, {" configured", "Failed to setup WireGuard"}),
            "WireGuard interface " + interfaceName + " configured");
  EXPECT_TRUE(ipv4Addresses(interfaceName).contains("10.0.0.3/24"));
  for (const auto& message : agent->messages()) {
    EXPECT_EQ(message.find("no child processes"), std::string::npos) << message;
    EXPECT_FALSE(message.starts_with("Failed to setup WireGuard")) << message;
  }
}

}  // namespace
}  // namespace mesh::faults
