// SIGTERM and SIGINT in every state of the receive task once the agent listens for signals: the
// agent logs its shutdown and exits with status 0 at once, whatever the task is doing, and the
// shutdown line is its last: the read that ends because the agent closed its own connection is
// no error to report.
#include "faults/fault_harness.h"
#include "faults/slow_ip.h"
#include "support/wireguard_go.h"

#include <signal.h>

namespace mesh::faults {
namespace {

class Shutdown : public FaultTest, public ::testing::WithParamInterface<int> {
 protected:
  void expectOrderlyExit() {
    agent->signal(GetParam());
    EXPECT_EQ(agent->waitExit(5s), 0) << ::testing::PrintToString(agent->messages());
    EXPECT_TRUE(agent->waitForLine("Shutting down Linux client...", 1s));
    const auto messages = agent->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Shutting down Linux client...")
        << ::testing::PrintToString(messages);
  }
};

TEST_P(Shutdown, WhileIdle) {
  // The read that the stop ends races with the exit: several rounds give it its chances.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto conn = startRegistered();
    ASSERT_NE(conn, nullptr);
    expectHandles(*conn, "idle");
    expectOrderlyExit();
  }
}

TEST_P(Shutdown, DuringADial) {
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  controller->setHandshakeMode(controller_server::HandshakeMode::silent);
  conn->drop();
  auto silent = controller->waitForConnection(15s);
  ASSERT_NE(silent, nullptr);  // the agent now waits for the upgrade answer
  expectOrderlyExit();
}

TEST_P(Shutdown, DuringThePause) {
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  conn->drop();
  ASSERT_TRUE(agent->waitForLine("WebSocket read error: ", 5s));
  std::this_thread::sleep_for(1s);
  expectOrderlyExit();
}

TEST_P(Shutdown, DuringAHandler) {
  testsupport::WireGuardGo wireguard(interfaceName);
  ASSERT_TRUE(wireguard.ready());
  SlowIp hangingIp("exec sleep 60");
  auto conn = startRegistered({hangingIp.pathEntry()});
  ASSERT_NE(conn, nullptr);
  conn->sendText(RegisterReply().text());
  for (int i = 0; i < 100 && hangingIp.started() == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(hangingIp.started(), 1);
  expectOrderlyExit();
}

INSTANTIATE_TEST_SUITE_P(Signal, Shutdown, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
}  // namespace mesh::faults
