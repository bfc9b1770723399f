// A controller that accepts TCP and never answers the upgrade: the agent's dial gives up after
// 45 seconds, the cycle goes on, and the agent registers once the controller answers again.
#include "faults/fault_harness.h"

namespace mesh::faults {
namespace {

using Clock = std::chrono::steady_clock;

TEST_F(FaultTest, SilentControllerTimesTheDialOutAndTheCycleGoesOn) {
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  controller->setHandshakeMode(controller_server::HandshakeMode::silent);
  conn->drop();
  std::size_t mark = 0;
  ASSERT_TRUE(waitAfter(mark, "WebSocket read error: ", 5s));

  auto silent = controller->waitForConnection(15s);
  ASSERT_NE(silent, nullptr);
  const auto acceptedAt = Clock::now();
  auto failure = waitAfter(mark, "Failed to reconnect: ", 60s);
  const auto waited = Clock::now() - acceptedAt;
  ASSERT_TRUE(failure) << ::testing::PrintToString(agent->messages());
  EXPECT_NE(failure->find("timeout"), std::string::npos) << *failure;
  // The handshake limit is 45 s from the start of the dial, which came just before the accept.
  EXPECT_GE(waited, 44s);
  EXPECT_LE(waited, 50s);
  // The agent gave the silent connection up.
  EXPECT_TRUE(silent->waitForEnd(5s));
  // The earlier read error is logged again, then the next attempt follows the pause.
  EXPECT_TRUE(waitAfter(mark, "WebSocket read error: ", 1s));

  controller->setHandshakeMode(controller_server::HandshakeMode::upgrade);
  auto again = expectRegistersAgain(15s);
  ASSERT_NE(again, nullptr);
  expectHandles(*again, "after-silence");
}

}  // namespace
}  // namespace mesh::faults
