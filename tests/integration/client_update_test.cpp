// The update task inside one process: the Client built with a short update period, talking to the
// controller fixture, in a private network namespace (the registration replies run their host
// steps there, harmlessly).
#include "integration/in_process_client.h"

#include <gtest/gtest.h>

namespace mesh {
namespace {

using namespace std::chrono_literals;

class ClientUpdate : public ::testing::Test, protected testsupport::InProcessClient {
 protected:
  void SetUp() override {
    client::Timing timing;
    timing.updatePeriod = 200ms;
    timing.reconnectPause = 1500ms;
    startClient(timing, "wgu");
  }

  void reply(const std::string& nodeIdMember) {
    conn->sendText(R"({"type":"register","payload":{)" + nodeIdMember + R"("peers":[]}})");
  }

  // Waits for an update carrying the node ID; earlier updates are skipped.
  bool waitForUpdate(const std::string& nodeID) {
    std::string wanted = R"({"type":"update","payload":{"node_id":")" + nodeID + R"("}})";
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
      auto message = conn->nextMessage(1s);
      if (message == wanted) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(ClientUpdate, SendsOnlyWhileANodeIdIsHeldAndAlwaysTheLatest) {
  // No reply yet: ticks pass without a message.
  EXPECT_EQ(conn->nextMessage(1s), std::nullopt);

  reply(R"("node_id":"node-3",)");
  EXPECT_TRUE(waitForUpdate("node-3"));
  reply(R"("node_id":"node-2",)");
  EXPECT_TRUE(waitForUpdate("node-2"));

  // A reply without a node ID empties it: the updates stop.
  reply("");
  while (conn->nextMessage(500ms)) {
  }
  EXPECT_EQ(conn->nextMessage(1s), std::nullopt);
  EXPECT_EQ(agent->nodeIDForTesting(), "");
}

TEST_F(ClientUpdate, UpdatesDuringAnOutageFailOnTheOldConnectionThenGoToTheNewOne) {
  reply(R"("node_id":"node-3",)");
  ASSERT_TRUE(waitForUpdate("node-3"));
  conn->close(1000);
  ASSERT_TRUE(conn->waitForEnd(5s));
  // During the pause before reconnecting, due updates are written to the closed connection.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !logged("Failed to send update: ") && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(logged("WebSocket read error: "));
  EXPECT_TRUE(logged("Failed to send update: "));
  auto again = controller->waitForConnection(10s);
  ASSERT_NE(again, nullptr);
  conn = again;
  ASSERT_TRUE(conn->nextMessage(5s));  // registration first
  // Until a new reply arrives, the earlier node ID goes on.
  EXPECT_TRUE(waitForUpdate("node-3"));
}

}  // namespace
}  // namespace mesh
