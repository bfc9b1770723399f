// The transport liveness check of the control connection, inside one process: the Client with
// its TCP keep-alive and unacknowledged-data timeout shortened, against the controller fixture in
// a private network namespace whose controller packets are then dropped with nft (a controller
// gone without a FIN). The agent gives it up with the usual read error and reconnects; a
// controller that is alive but silent keeps its connection.
#include "integration/in_process_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace mesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short enough for a test, in the same proportions as the defaults.
websocket::TcpLiveness shortLiveness() {
  websocket::TcpLiveness liveness;
  liveness.idle = 2s;
  liveness.interval = 1s;
  liveness.probes = 2;
  liveness.userTimeout = 3s;
  return liveness;
}

// How the connection is used when the controller goes: idle (no node ID yet, so no updates: only
// keep-alive probes can notice) or busy (updates every 500 ms stay unacknowledged).
struct Use {
  const char* name;
  bool registered;
};

void PrintTo(const Use& use, std::ostream* out) { *out << use.name; }

class ClientLiveness : public ::testing::TestWithParam<Use>,
                       protected testsupport::InProcessClient {
 protected:
  void SetUp() override {
    client::Timing timing;
    timing.updatePeriod = 500ms;
    timing.reconnectPause = 1s;
    timing.dial.liveness = shortLiveness();
    startClient(timing, "wgl");
  }

  // The agent then stops, on its way out of the test.
  void TearDown() override { testsupport::shell("nft delete table inet meshliveness 2>/dev/null"); }

  // The controller's packets, both ways, vanish from here on.
  bool dropControllerPackets() {
    const std::string port = controller->address().substr(controller->address().rfind(':') + 1);
    return testsupport::shell(
               "nft add table inet meshliveness && "
               "nft add chain inet meshliveness input "
               "'{ type filter hook input priority 0; }' && "
               "nft add rule inet meshliveness input tcp sport " +
               port + " drop && nft add rule inet meshliveness input tcp dport " + port +
               " drop") == 0;
  }

  // How long after `from` the line appeared, or nothing within `timeout`.
  std::optional<Clock::duration> waitForLog(std::string_view text, Clock::time_point from,
                                            Clock::duration timeout) {
    while (Clock::now() < from + timeout) {
      if (logged(text)) return Clock::now() - from;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

TEST_P(ClientLiveness, AControllerGoneWithoutAFinIsGivenUpAndTheAgentReconnects) {
  if (GetParam().registered) {
    conn->sendText(R"({"type":"register","payload":{"node_id":"node-3","peers":[]}})");
    ASSERT_TRUE(conn->nextMessage(5s));  // an update: the connection is busy
  }
  // Alive and idle: the probes are answered, the connection stays.
  std::this_thread::sleep_for(6s);
  EXPECT_FALSE(logged("WebSocket read error: "));

  ASSERT_TRUE(dropControllerPackets());
  const auto dropped = Clock::now();
  auto noticed = waitForLog("WebSocket read error: ", dropped, 20s);
  ASSERT_TRUE(noticed) << "the dead controller was not given up within 20 s";
  const auto seconds = std::chrono::duration<double>(*noticed).count();
  std::printf("%s: given up %.1f s after the controller vanished\n", GetParam().name, seconds);
  // Idle: a probe goes out 2 s after the last answer, and the connection is dropped once 3 s
  // passed without one: 1 to 3 s after the controller went. Busy: the unacknowledged updates hit
  // the 3-second timeout. Never at once; the upper bound has a margin for a loaded machine.
  EXPECT_GE(seconds, 0.5);
  EXPECT_LE(seconds, 10.0);

  testsupport::shell("nft delete table inet meshliveness");
  auto again = controller->waitForConnection(15s);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->nextMessage(5s));  // registered again
}

INSTANTIATE_TEST_SUITE_P(Uses, ClientLiveness,
                         ::testing::Values(Use{"idle", false}, Use{"busy", true}),
                         [](const ::testing::TestParamInfo<Use>& info) {
                           return std::string(info.param.name);
                         });

// The defaults give a dead controller up within 2 minutes: an idle connection after the idle
// time and the unanswered probes, a busy one at most an update period (the next update) plus the
// unacknowledged-data timeout after the controller went.
TEST(TcpLivenessDefaults, GiveUpADeadControllerWithinTwoMinutes) {
  const websocket::TcpLiveness liveness;
  const client::Timing timing;
  const auto idle = liveness.idle + liveness.probes * liveness.interval;
  EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(idle), 100s);
  EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(timing.updatePeriod) +
                std::chrono::duration_cast<std::chrono::seconds>(liveness.userTimeout),
            100s);
}

}  // namespace
}  // namespace mesh
