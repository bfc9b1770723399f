// SIGTERM in every state of the receive task once the agent listens for signals: the agent logs
// its shutdown and exits with status 0 at once, whatever the task is doing.
#include "faults/fault_harness.h"
#include "faults/slow_ip.h"
#include "support/wireguard_go.h"

#include <signal.h>

namespace mesh::faults {
namespace {

class Shutdown : public FaultTest {
 protected:
  void expectOrderlyExit() {
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->waitExit(5s), 0) << ::testing::PrintToString(agent->messages());
    EXPECT_TRUE(agent->waitForLine("Shutting down Linux client...", 1s));
  }
};

TEST_F(Shutdown, DuringADial) {
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  controller->setHandshakeMode(fixtures::HandshakeMode::silent);
  conn->drop();
  auto silent = controller->waitForConnection(15s);
  ASSERT_NE(silent, nullptr);  // the agent now waits for the upgrade answer
  expectOrderlyExit();
}

TEST_F(Shutdown, DuringThePause) {
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  conn->drop();
  ASSERT_TRUE(agent->waitForLine("WebSocket read error: ", 5s));
  std::this_thread::sleep_for(1s);
  expectOrderlyExit();
}

TEST_F(Shutdown, DuringAHandler) {
  testsupport::WireGuardGo wireguard(interfaceName);
  ASSERT_TRUE(wireguard.ready());
  SlowIp hangingIp("exec sleep 60");
  auto conn = startRegistered({hangingIp.pathEntry()});
  ASSERT_NE(conn, nullptr);
  conn->sendText(registerReply());
  for (int i = 0; i < 100 && hangingIp.started() == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(hangingIp.started(), 1);
  expectOrderlyExit();
}

}  // namespace
}  // namespace mesh::faults
