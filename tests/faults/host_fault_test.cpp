// The host misbehaves under the agent: the wireguard-go process dies, `ip` takes its time.
#include "faults/fault_harness.h"
#include "faults/slow_ip.h"
#include "support/host.h"
#include "support/test_keys.h"
#include "support/wireguard_go.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

namespace mesh::faults {
namespace {

using controller_server::FrameKind;
using Clock = std::chrono::steady_clock;

// One peer with an endpoint and a keep-alive.
std::string peersMessage(const std::string& keyHex) {
  // Only the key varies between calls, so a second key describes another peer with the same
  // allowed address and endpoint.
  return testsupport::peersMessage(testsupport::peerListJson({{.publicKey = keyHex,
                                                               .allowedIPs = {"10.0.0.7/32"},
                                                               .endpoint = "192.0.2.7:51820",
                                                               .keepAlive = 25,
                                                               .subnets = {}}}));
}

TEST_F(FaultTest, WireGuardGoKilledUnderTheAgentGivesAPeersFailureAndTheAgentGoesOn) {
  testsupport::WireGuardGo wireguard(interfaceName);
  ASSERT_TRUE(wireguard.ready());
  // The agent needs the real `ip` here to bring the interface to the configured state that the
  // test waits for.
  auto conn = startRegistered({std::string("PATH=") + kSystemPath});
  ASSERT_NE(conn, nullptr);
  std::size_t mark = 0;
  conn->sendText(RegisterReply().text());
  ASSERT_TRUE(waitAfter(mark, "WireGuard interface " + interfaceName + " configured"))
      << ::testing::PrintToString(agent->messages());
  conn->sendText(peersMessage(testsupport::testKeyHex(0x31)));
  // The search text is only a part of the line, but the whole message comes back, so the count of
  // peers is checked as well.
  ASSERT_EQ(waitAfter(mark, "Updated "), "Updated 1 peers");

  wireguard.kill(SIGKILL);
  // Once the process is gone its interface goes with it.
  for (int i = 0;
       i < 100 && testsupport::shell("ip link show " + interfaceName + " >/dev/null 2>&1") == 0;
       ++i) {
    // Polls for at most 100 × 50 ms, about 5 s.
    std::this_thread::sleep_for(50ms);
  }
  // The loop also ends when its tries run out, so the interface is checked once more.
  ASSERT_NE(testsupport::shell("ip link show " + interfaceName + " >/dev/null 2>&1"), 0);
  // SIGKILL leaves the configuration socket behind, with nobody listening on it.
  const std::string socketPath = testsupport::socketPath(interfaceName);
  EXPECT_EQ(access(socketPath.c_str(), F_OK), 0);
  conn->sendText(peersMessage(testsupport::testKeyHex(0x32)));
  // "WireGuard peers" occurs in the failure line but not in a success line such as "Updated 1
  // peers".
  EXPECT_EQ(waitAfter(mark, "WireGuard peers"),
            "Failed to update WireGuard peers: failed to update peers: file does not exist")
      << ::testing::PrintToString(agent->messages());
  expectHandles(*conn, "after-wireguard-died");
  EXPECT_TRUE(alive(agent->pid()));
  // SIGKILL gave the process no chance to remove its socket file, so the test does it.
  unlink(socketPath.c_str());
}

TEST_F(FaultTest, SlowIpHoldsUpReadingAndTheAgentCatchesUpInOrder) {
  testsupport::WireGuardGo wireguard(interfaceName);
  ASSERT_TRUE(wireguard.ready());
  // The absolute path keeps the script from finding itself through PATH, and exec passes on the
  // exit status of the real `ip`.
  SlowIp slowIp("sleep 3; exec /usr/sbin/ip \"$@\"");
  auto conn = startRegistered({slowIp.pathEntry()});
  ASSERT_NE(conn, nullptr);
  std::size_t mark = agent->lineCount();
  // Read before the reply is sent, so the measured time covers all the commands it starts.
  const auto sentAt = Clock::now();
  conn->sendText(RegisterReply().text());
  // Queued behind the reply on the same connection: the agent cannot answer it before it reads
  // again.
  conn->ping("while-busy");
  for (int i = 1; i <= 5; ++i) {
    conn->sendText(R"({"type":"after-)" + std::to_string(i) + R"("})");
  }

  std::optional<controller_server::Frame> frame;
  // Passes over other frames; an empty result after 30 s also ends the loop and fails the
  // assertion below.
  while ((frame = conn->nextFrame(30s)) && frame->kind != FrameKind::pong) {
  }
  ASSERT_TRUE(frame) << ::testing::PrintToString(agent->messages());
  // The pong comes only once the handler has returned: every `ip` it started has ended.
  const int started = slowIp.started();
  EXPECT_GE(started, 1);
  EXPECT_EQ(slowIp.finished(), started);
  // Holds only if the commands ran one after the other: with two started, at least 6 s must have
  // passed.
  EXPECT_GE(Clock::now() - sentAt, 3s * started);
  EXPECT_EQ(frame->payload, "while-busy");

  EXPECT_TRUE(waitAfter(mark, "WireGuard interface " + interfaceName + " configured", 5s))
      << ::testing::PrintToString(agent->messages());
  for (int i = 1; i <= 5; ++i) {
    // Searches for the common prefix, not the number, so a lost or swapped message shows up as a
    // mismatch instead of being skipped over.
    EXPECT_EQ(waitAfter(mark, "Unknown message type: ", 5s),
              "Unknown message type: after-" + std::to_string(i));
  }
  expectHandles(*conn, "caught-up");
}

}  // namespace
}  // namespace mesh::faults
