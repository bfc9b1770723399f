// The client's receive and update tasks, in process: the real tasks run against a scripted
// controller, a clock that only the test moves and a recording host (tests/support/client_scene.h,
// recording_host.h). Each step is one action of the controller or of time and exactly the journal
// lines it causes: the reconnection cycle, the update schedule across a reconnection, Stop in each
// state of the tasks, and the routes refused for the control connection's sake. The real program
// with real time and a real controller is tested in tests/integration.
#include "client/client.h"
#include "support/client_scene.h"
#include "support/recording_host.h"
#include "support/test_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mesh::client {
namespace {

using namespace std::chrono_literals;
using recording::RecordingHost;
using scripted::ClientScene;
using scripted::FarEnd;
using testsupport::testKeyHex;

// One action of the test; false when the client did not settle after it.
using Action = std::function<bool(ClientScene&)>;

Action after(std::chrono::milliseconds step) {
  return [step](ClientScene& scene) { return scene.advance(step); };
}
// Moves the time at once and does not wait for the client.
Action jumpBy(std::chrono::milliseconds step) {
  return [step](ClientScene& scene) {
    scene.jump(step);
    return true;
  };
}
Action deliver(int conn, std::string message) {
  return [=](ClientScene& scene) {
    scene.deliver(conn, message);
    return true;
  };
}
Action failConn(int conn, std::string error) {
  return [=](ClientScene& scene) {
    scene.fail(conn, error);
    return true;
  };
}
Action accept(FarEnd far = {}) {
  return [=](ClientScene& scene) {
    scene.acceptDial(far);
    return true;
  };
}
Action refuse(std::string error) {
  return [=](ClientScene& scene) {
    scene.refuseDial(error);
    return true;
  };
}
Action holdWrites(int conn) {
  return [=](ClientScene& scene) {
    scene.holdWrites(conn);
    return true;
  };
}
Action releaseWrites(int conn) {
  return [=](ClientScene& scene) {
    scene.releaseWrites(conn);
    return true;
  };
}
Action holdCommand(std::string line) {
  return [=](ClientScene& scene) {
    scene.holdCommand(line);
    return true;
  };
}
Action releaseCommand(std::string line) {
  return [=](ClientScene& scene) {
    scene.releaseCommand(line);
    return true;
  };
}

struct Step {
  Action act;
  // The scene's journal lines the action causes; "{self}" stands for the agent's public key.
  std::vector<std::string> journal;
  // Set: the recording host's journal lines it causes.
  std::optional<std::vector<std::string>> host = std::nullopt;
  // Set: what the status shows afterwards.
  std::optional<bool> connected = std::nullopt;
  std::optional<std::string> lastError = std::nullopt;
  // Set: what the watchdog's check gives afterwards, allowing the update task a stall of 1 s.
  std::optional<bool> alive = std::nullopt;
  // True: the action lets a task go into a wait for the client's lock, outside the scene. The
  // client must then not settle; it is given 50 ms, in which a client that wrote without the lock
  // would (that check cannot fail a correct client, however slow the machine).
  bool waitsForTheLock = false;
};

// Stop, then actions that let go what a task waited for, then the end of both tasks (the
// client's destruction joins them).
struct StopThen {
  std::vector<Action> letGo;
  // The scene's journal lines from Stop to the end of the tasks.
  std::vector<std::string> journal;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  FarEnd first = {};  // the far end of the connection that Start dials
  std::optional<StopThen> stop = std::nullopt;
};

void PrintTo(const Case& test, std::ostream* out) { *out << test.name; }

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

const std::string kUrl = "ws://127.0.0.1:1/ws";
const std::string kRegistration =
    R"({"type":"register","payload":{"node_name":"node-a","public_key":"{self}",)"
    R"("is_subnet_router":false}})";

std::string update(const std::string& nodeID) {
  return R"({"type":"update","payload":{"node_id":")" + nodeID + R"("}})";
}

// The controller's reply to a registration: the node ID and address, no peers.
std::string reply(const std::string& nodeID) {
  return R"({"type":"register","payload":{"node_id":")" + nodeID +
         R"(","ip":"10.0.0.2","network":"10.0.0.0/24","peers":[]}})";
}

// The journal lines of a reply's handling at `time`, on the host's existing wg0.
std::vector<std::string> registered(const std::string& time, const std::string& nodeID) {
  return {time + " log Registered with controller: " + nodeID + " at 10.0.0.2",
          time + " log Interface wg0 already exists", time + " log Updated 0 peers",
          time + " log WireGuard interface wg0 configured"};
}

std::string sent(const std::string& time, int conn, const std::string& message) {
  return time + " conn " + std::to_string(conn) + " sent " + message;
}

std::string replaceSelf(std::string text, const std::string& self) {
  for (auto at = text.find("{self}"); at != std::string::npos; at = text.find("{self}", at)) {
    text.replace(at, 6, self);
  }
  return text;
}

class ClientTasks : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    scene.release();
    agent.reset();
  }

  // Builds the client on the scene and the recording host and starts it; the first dial gets a
  // connection to `first`.
  void start(const FarEnd& first) {
    host.addDevice("wg0");
    Host doors = host.doors();
    doors.runCommand = scene.holding(std::move(doors.runCommand));
    doors.dial = scene.dialer();
    doors.clock = scene.clock();
    auto created = New("127.0.0.1:1", "node-a", "wg0", {}, std::move(doors));
    ASSERT_TRUE(created.ok()) << created.error().message();
    agent = std::move(created).value();
    self = agent->publicKeyText();
    scene.acceptDial(first);
    ASSERT_TRUE(agent->Start().ok());
    scene.setTasks(2);
    ASSERT_TRUE(scene.settle());
    EXPECT_EQ(scene.journal(), expected({"0s dial " + kUrl, sent("0s", 1, kRegistration)}));
    EXPECT_TRUE(agent->status().connected);
  }

  std::vector<std::string> expected(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      out.push_back(replaceSelf(line, self));
    }
    return out;
  }

  // Runs `work` on a thread of its own and gives whether it ended within a minute, a bound that
  // only a client waiting on something that never comes reaches. The scene lets every task go
  // then, so that the test fails instead of hanging.
  bool endsWithoutWaiting(const std::function<void()>& work) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(1min) == std::future_status::ready) {
      return true;
    }
    scene.release();
    done.wait();
    return false;
  }

  RecordingHost host;
  ClientScene scene;
  std::unique_ptr<Client> agent;
  std::string self;  // the agent's public key, also once it is gone
};

TEST_P(ClientTasks, CauseExactlyTheseLinesStepByStep) {
  const Case& test = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(test.first));
  for (std::size_t i = 0; i < test.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const Step& step = test.steps[i];
    scene.clearJournal();
    host.clearJournal();
    const bool acted = step.act(scene);
    if (step.waitsForTheLock) {
      EXPECT_FALSE(scene.settle(50ms)) << "a task went on without the lock";
    } else {
      ASSERT_TRUE(acted && scene.settle()) << "the client did not settle";
    }
    EXPECT_EQ(scene.journal(), expected(step.journal));
    if (step.host) {
      EXPECT_EQ(host.journal(), expected(*step.host));
    }
    const AgentStatus status = agent->status();
    if (step.connected) {
      EXPECT_EQ(status.connected, *step.connected);
    }
    if (step.lastError) {
      EXPECT_EQ(status.lastError, *step.lastError);
    }
    if (step.alive) {
      EXPECT_EQ(agent->tasksAlive(1s, 1s), *step.alive);
    }
  }
  if (!test.stop) {
    return;
  }
  scene.clearJournal();
  host.clearJournal();
  // Stop returns at once, whatever the tasks wait for: the network included.
  EXPECT_TRUE(endsWithoutWaiting([&] { agent->Stop(); })) << "Stop waited";
  for (const Action& letGo : test.stop->letGo) {
    letGo(scene);
  }
  EXPECT_TRUE(endsWithoutWaiting([&] { agent.reset(); })) << "the tasks did not end";
  EXPECT_EQ(scene.journal(), expected(test.stop->journal));
  const std::vector<std::string> hostLines = host.journal();
  EXPECT_NE(std::find(hostLines.begin(), hostLines.end(), "close"), hostLines.end())
      << "the device-configuration client stays open";
}

const std::string kEOF = "unexpected EOF";
const std::string kRefused = "dial tcp 127.0.0.1:1: connect: connection refused";

// --- The receive task's reconnection: read error, 5-second pause, dial, registration. ---
INSTANTIATE_TEST_SUITE_P(
    Reconnection, ClientTasks,
    ::testing::Values(
        Case{.name = "AReadErrorPausesFiveSecondsThenDialsAndRegistersAgain",
             .steps =
                 {{deliver(1, reply("node-2")), registered("0s", "node-2")},
                  {after(10s), {}},
                  {.act = failConn(1, kEOF),
                   .journal = {"10s log WebSocket read error: unexpected EOF", "10s pause 5s"},
                   .connected = false,
                   .lastError = kEOF},
                  {after(4999ms), {}},
                  {after(1ms), {"15s dial " + kUrl}},
                  {.act = accept(), .journal = {sent("15s", 2, kRegistration)}, .connected = true},
                  {deliver(2, reply("node-2")), registered("15s", "node-2")}}},
        Case{.name = "AFailedDialIsLoggedAndTheOldConnectionFailsAgainAtOnce",
             .steps =
                 {{failConn(1, kEOF),
                   {"0s log WebSocket read error: unexpected EOF", "0s pause 5s"}},
                  {after(5s), {"5s dial " + kUrl}},
                  {.act = refuse(kRefused),
                   .journal = {"5s log Failed to reconnect: " + kRefused,
                               "5s log WebSocket read error: unexpected EOF", "5s pause 5s"},
                   .connected = false,
                   .lastError = kEOF},
                  {after(5s), {"10s dial " + kUrl}},
                  {refuse(kRefused),
                   {"10s log Failed to reconnect: " + kRefused,
                    "10s log WebSocket read error: unexpected EOF", "10s pause 5s"}},
                  {after(5s), {"15s dial " + kUrl}},
                  {.act = accept(), .journal = {sent("15s", 2, kRegistration)}, .connected = true},
                  // Only the new connection is read from now on.
                  {deliver(1, reply("node-1")), {}},
                  {deliver(2, reply("node-2")), registered("15s", "node-2")}}},
        Case{.name = "ASlowDialIsFollowedByTheWholePause",
             .steps = {{failConn(1, kEOF),
                        {"0s log WebSocket read error: unexpected EOF", "0s pause 5s"}},
                       {after(5s), {"5s dial " + kUrl}},
                       {after(40s), {}},
                       {refuse("tls: handshake: i/o timeout (127.0.0.1:1)"),
                        {"45s log Failed to reconnect: tls: handshake: i/o timeout (127.0.0.1:1)",
                         "45s log WebSocket read error: unexpected EOF", "45s pause 5s"}},
                       {after(5s), {"50s dial " + kUrl}}}},
        Case{.name = "AFailedRegistrationWriteIsAFailedReconnection",
             .steps = {{failConn(1, kEOF),
                        {"0s log WebSocket read error: unexpected EOF", "0s pause 5s"}},
                       {after(5s), {"5s dial " + kUrl}},
                       {accept({.holdsFirstWrite = true}), {}},
                       {.act = failConn(2, "broken pipe"),
                        .journal = {"5s conn 2 send failed: " + kRegistration,
                                    "5s log Failed to reconnect: broken pipe",
                                    "5s log WebSocket read error: broken pipe", "5s pause 5s"},
                        .connected = false,
                        .lastError = "broken pipe"}}},
        // The registration and the replacement of the connection are one hold of the lock: an
        // update that falls due meanwhile waits, and goes to the new connection after it.
        Case{.name = "NoUpdateComesBetweenTheNewConnectionAndItsRegistration",
             .steps = {{deliver(1, reply("node-2")), registered("0s", "node-2")},
                       {after(20s), {}},
                       {failConn(1, kEOF),
                        {"20s log WebSocket read error: unexpected EOF", "20s pause 5s"}},
                       {after(5s), {"25s dial " + kUrl}},
                       {accept({.holdsFirstWrite = true}), {}},
                       {.act = jumpBy(5s), .journal = {}, .waitsForTheLock = true},
                       {releaseWrites(2),
                        {sent("30s", 2, kRegistration), sent("30s", 2, update("node-2"))}}}}),
    caseName);

// --- The update schedule: ticks at 30, 60, 90 … seconds after Start, across reconnections. ---
INSTANTIATE_TEST_SUITE_P(
    UpdateSchedule, ClientTasks,
    ::testing::Values(
        Case{.name = "NoUpdateWhileNoNodeIDIsHeld",
             .steps = {{after(30s), {}},
                       {after(30s), {}},
                       {deliver(1, reply("node-2")), registered("60s", "node-2")},
                       {after(30s), {sent("90s", 1, update("node-2"))}}}},
        Case{.name = "AReplyAfterTenSecondsGivesTheFirstUpdateAtThirty",
             .steps = {{after(10s), {}},
                       {deliver(1, reply("node-2")), registered("10s", "node-2")},
                       {after(19999ms), {}},
                       {after(1ms), {sent("30s", 1, update("node-2"))}},
                       {after(30s), {sent("60s", 1, update("node-2"))}},
                       {deliver(1, reply("node-3")), registered("60s", "node-3")},
                       {after(30s), {sent("90s", 1, update("node-3"))}}}},
        Case{.name = "AReconnectionKeepsTheScheduleAndTheEarlierNodeID",
             .steps = {{deliver(1, reply("node-3")), registered("0s", "node-3")},
                       {after(30s), {sent("30s", 1, update("node-3"))}},
                       {after(10s), {}},
                       {failConn(1, "websocket: close 1000 (normal)"),
                        {"40s log WebSocket read error: websocket: close 1000 (normal)",
                         "40s pause 5s"}},
                       {after(5s), {"45s dial " + kUrl}},
                       // Due while the dial waits: written to the failed connection.
                       {after(15s),
                        {"60s conn 1 send failed: " + update("node-3"),
                         "60s log Failed to send update: websocket: close 1000 (normal)"}},
                       {accept(), {sent("60s", 2, kRegistration)}},
                       {after(30s), {sent("90s", 2, update("node-3"))}},
                       {deliver(2, reply("node-2")), registered("90s", "node-2")},
                       {after(30s), {sent("120s", 2, update("node-2"))}}}},
        // A write that waits 70 seconds: of the ticks at 60 and 90 one waits and goes at once
        // after it, the other is dropped, and the schedule from Start goes on.
        Case{.name = "ASlowSendKeepsOneDueTickAndDropsTheRest",
             .steps = {{deliver(1, reply("node-2")), registered("0s", "node-2")},
                       {holdWrites(1), {}},
                       {after(30s), {}},
                       {after(70s), {}},
                       {releaseWrites(1),
                        {sent("100s", 1, update("node-2")), sent("100s", 1, update("node-2"))}},
                       {after(19999ms), {}},
                       {after(1ms), {sent("120s", 1, update("node-2"))}}}},
        // The watchdog goes by the client's clock: an update task that has not come round its
        // loop for the period and the stall is not alive, and is again once its write ends.
        Case{.name = "TheWatchdogSeesAnUpdateTaskStuckInAWrite",
             .steps = {{.act = deliver(1, reply("node-2")),
                        .journal = registered("0s", "node-2"),
                        .alive = true},
                       {holdWrites(1), {}},
                       {.act = after(31s), .journal = {}, .alive = true},
                       {.act = after(1ms), .journal = {}, .alive = false},
                       {.act = releaseWrites(1),
                        .journal = {sent("31.001s", 1, update("node-2"))},
                        .alive = true}}}),
    caseName);

// --- Stop in each state of the tasks: it returns at once, closes the connection and the device
// client, and nothing more is logged. A pause runs to its end and a dial to its answer; a
// connection they bring is closed at once. ---
const std::string kHeldAddress = "ip addr replace 10.0.0.2/24 dev wg0 label meshagent";

INSTANTIATE_TEST_SUITE_P(
    StopDuring, ClientTasks,
    ::testing::Values(
        Case{.name = "TheReadAndTheWaitForATick",
             .steps = {{deliver(1, reply("node-2")), registered("0s", "node-2")}},
             .stop = StopThen{{}, {"0s conn 1 closed"}}},
        Case{.name = "TheDialThatThenSucceeds",
             .steps = {{failConn(1, kEOF),
                        {"0s log WebSocket read error: unexpected EOF", "0s pause 5s"}},
                       {after(5s), {"5s dial " + kUrl}}},
             .stop = StopThen{{accept()},
                              {"5s conn 1 closed", "5s conn 2 closed",
                               "5s conn 2 send failed: " + kRegistration}}},
        Case{.name = "TheDialThatThenFails",
             .steps = {{failConn(1, kEOF),
                        {"0s log WebSocket read error: unexpected EOF", "0s pause 5s"}},
                       {after(5s), {"5s dial " + kUrl}}},
             .stop = StopThen{{refuse(kRefused)}, {"5s conn 1 closed"}}},
        Case{.name = "ThePause",
             .steps = {{failConn(1, kEOF),
                        {"0s log WebSocket read error: unexpected EOF", "0s pause 5s"}}},
             .stop = StopThen{{accept(), jumpBy(5s)},
                              {"0s conn 1 closed", "5s dial " + kUrl, "5s conn 2 closed",
                               "5s conn 2 send failed: " + kRegistration}}},
        Case{.name = "AHandlerAtAHostCommand",
             .steps = {{holdCommand(kHeldAddress), {}},
                       {deliver(1, reply("node-2")),
                        {"0s log Registered with controller: node-2 at 10.0.0.2",
                         "0s log Interface wg0 already exists"}}},
             .stop = StopThen{{releaseCommand(kHeldAddress)},
                              {"0s conn 1 closed", "0s log Updated 0 peers",
                               "0s log WireGuard interface wg0 configured"}}},
        Case{.name = "AnUpdateWriteTheControllerDoesNotRead",
             .steps = {{deliver(1, reply("node-2")), registered("0s", "node-2")},
                       {holdWrites(1), {}},
                       {after(30s), {}}},
             .stop = StopThen{{},
                              {"30s conn 1 closed",
                               "30s conn 1 send failed: " + update("node-2")}}}),
    caseName);

// --- Routes refused because they would carry the control connection into the tunnel: every
// address of its far end counts, the proxy's when it goes through one, and the connection of
// the moment after a reconnection. ---
const std::string kPeer51 = R"({"type":"peers","payload":[{"public_key":")" + testKeyHex(0x51) +
                            R"(","allowed_ips":["10.0.0.3/32"],"endpoint":"192.0.2.7:51820"}]})";

std::string subnetUpdate(const std::string& subnets) {
  return R"({"type":"subnet_update","payload":{"subnet_routes":[{"node_id":"node-9",)"
         R"("node_name":"gw-9","subnets":[)" +
         subnets + R"(],"active":true}]}})";
}

std::string refused(const std::string& time, const std::string& subnet, const std::string& why) {
  return time + " log Warning: Failed to add route for " + subnet + " via 192.0.2.7: " + why;
}

// A step whose host lines are checked too.
Step withHost(Action act, std::vector<std::string> journal, std::vector<std::string> host) {
  return {.act = std::move(act), .journal = std::move(journal), .host = std::move(host)};
}

const Step kPeerWithEndpoint{deliver(1, kPeer51), {"0s log Updated 1 peers"}};

INSTANTIATE_TEST_SUITE_P(
    RoutesAroundTheControlConnection, ClientTasks,
    ::testing::Values(
        Case{
            .name = "ARouteOverTheControllersAddressIsRefused",
            .steps = {kPeerWithEndpoint,
                      withHost(deliver(1, subnetUpdate(R"("10.20.0.0/16","10.30.0.0/16")")),
                               {"0s log Received subnet update: 1 routes",
                                refused("0s", "10.20.0.0/16", "covers the controller's address")},
                               {"get wg0", "$ ip route add 10.30.0.0/16 via 192.0.2.7 proto 109"})},
            .first = {.remoteAddress = "10.20.0.1", .resolvedAddresses = {"10.20.0.1"}}},
        Case{
            .name = "EveryAddressTheControllersNameGaveCounts",
            .steps = {kPeerWithEndpoint,
                      withHost(deliver(1, subnetUpdate(
                                              R"("10.40.0.0/16","fd00:20::/32","10.30.0.0/16")")),
                               {"0s log Received subnet update: 1 routes",
                                refused("0s", "10.40.0.0/16", "covers the controller's address"),
                                refused("0s", "fd00:20::/32", "covers the controller's address")},
                               {"get wg0", "$ ip route add 10.30.0.0/16 via 192.0.2.7 proto 109"})},
            .first = {.remoteAddress = "10.20.0.1",
                      .resolvedAddresses = {"10.20.0.1", "10.40.0.1", "fd00:20::1%eth0"}}},
        Case{
            .name = "ThroughAProxyTheProxysAddressesAreKeptOut",
            .steps = {kPeerWithEndpoint,
                      withHost(deliver(1, subnetUpdate(R"("10.50.0.0/16","10.30.0.0/16")")),
                               {"0s log Received subnet update: 1 routes",
                                refused("0s", "10.50.0.0/16", "covers the proxy's address")},
                               {"get wg0", "$ ip route add 10.30.0.0/16 via 192.0.2.7 proto 109"})},
            .first = {.remoteAddress = "10.50.0.1",
                      .resolvedAddresses = {"10.50.0.1"},
                      .throughProxy = true}},
        Case{
            .name = "AfterAReconnectionTheNewConnectionsAddressCounts",
            .steps = {kPeerWithEndpoint,
                      {failConn(1, kEOF),
                       {"0s log WebSocket read error: unexpected EOF", "0s pause 5s"}},
                      {accept({.remoteAddress = "10.30.0.1", .resolvedAddresses = {"10.30.0.1"}}),
                       {}},
                      {after(5s), {"5s dial " + kUrl, sent("5s", 2, kRegistration)}},
                      withHost(deliver(2, subnetUpdate(R"("10.20.0.0/16","10.30.0.0/16")")),
                               {"5s log Received subnet update: 1 routes",
                                refused("5s", "10.30.0.0/16", "covers the controller's address")},
                               {"get wg0", "$ ip route add 10.20.0.0/16 via 192.0.2.7 proto 109"})},
            .first = {.remoteAddress = "10.20.0.1", .resolvedAddresses = {"10.20.0.1"}}},
        // The overlay network is bounded by the same rule: the peers still go in.
        Case{.name = "AnOverlayNetworkOverTheControllersAddressIsRefused",
             .steps = {withHost(deliver(1, reply("node-2")),
                                {"0s log Registered with controller: node-2 at 10.0.0.2",
                                 "0s log Interface wg0 already exists", "0s log Updated 0 peers",
                                 "0s log Failed to setup WireGuard: failed to configure interface: "
                                 "failed to add IP address: address 10.0.0.2 refused: covers the "
                                 "controller's address"},
                                {"get wg0", "set wg0 private-key-of {self}", "set wg0"})},
             .first = {.remoteAddress = "10.0.0.9", .resolvedAddresses = {"10.0.0.9"}}}),
    caseName);

}  // namespace
}  // namespace mesh::client
