// The control connection seen from the controller's side: registration, dispatch of what the
// controller sends, reconnection, and shutdown, with the real agent binary.
#include "controller_server/controller_server.h"
#include "support/agent_process.h"
#include "support/host.h"
#include "version/version.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

namespace mesh {
namespace {

using namespace std::chrono_literals;
using controller_server::ControllerServer;
using controller_server::FrameKind;
using testsupport::AgentProcess;

// Runs the agent as a separate process against a controller server living in the test itself, and
// judges it by the frames that arrive, its log lines and its exit status. The fixture first enters
// a network namespace and opens the controller there; startRegistered then starts the agent and
// reads the registration frame off the connection, so what a test reads next was sent later.
// Reconnections are seen by asking the controller for a further connection. Log checks that must
// not match older lines start from a remembered line index.
const std::regex kRegistration(
    R"(\{"type":"register","payload":\{"node_name":"web-1","public_key":"[0-9a-f]{64}","is_subnet_router":false\}\})");

class AgentConnection : public ::testing::Test {
 protected:
  // The namespace comes first because a socket belongs to the namespace in which it is created: a
  // controller made earlier would listen where the agent cannot reach it.
  void SetUp() override {
    ASSERT_TRUE(testsupport::enterPrivateNetworkNamespace());
    controller = std::make_unique<ControllerServer>();
  }

  // Hands the process to the caller and leaves the `agent` member alone, so a test can run a
  // second agent beside the first.
  std::unique_ptr<AgentProcess> startAgent(std::vector<std::string> args = {"-name", "web-1"},
                                           std::vector<std::string> env = {}) {
    // The common arguments go in front: {"-name", "web-2"} becomes -controller <address>
    // -interface wgtest0 -name web-2. An agent for another interface has to be built directly.
    args.insert(args.begin(), {"-controller", controller->address(), "-interface", "wgtest0"});
    return std::make_unique<AgentProcess>(args, env);
  }

  // Starts the agent and returns the connection on which it registered.
  std::shared_ptr<controller_server::ControllerConnection> startRegistered(AgentProcess*& out) {
    // The fixture owns the process and `out` only borrows it. Call this once per test: a second
    // call would start the new agent before the assignment destroys the old one, with both on
    // wgtest0.
    agent = startAgent();
    out = agent.get();
    auto conn = controller->waitForConnection(10s);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // Callers must therefore check the returned connection for null themselves.
    EXPECT_NE(conn, nullptr);
    if (conn) {
      auto first = conn->nextMessage(10s);
      EXPECT_TRUE(first && std::regex_match(*first, kRegistration)) << first.value_or("<none>");
      // Kept so that the reconnection tests can compare the later registration byte for byte,
      // which also shows that the key has not changed.
      registration = first.value_or("");
    }
    // Waits for the start-up output, so that a test which notes the line count afterwards does not
    // find start lines among the ones it examines.
    EXPECT_TRUE(agent->waitForLine("Node name: ", 10s));
    return conn;
  }

  // Members are destroyed in reverse order, so the agent goes before the controller it is
  // connected to.
  std::unique_ptr<ControllerServer> controller;
  std::unique_ptr<AgentProcess> agent;
  std::string registration;
};

TEST_F(AgentConnection, RegistersWithExactBytesAndLogsTheStart) {
  AgentProcess* process;
  auto conn = startRegistered(process);
  ASSERT_NE(conn, nullptr);
  auto request = conn->request();
  EXPECT_EQ(request.target, "/ws");
  EXPECT_EQ(request.header("Host"), controller->address());
  // The upgrade request offers neither a subprotocol nor an extension such as compression, so
  // there is nothing for the controller to negotiate.
  EXPECT_EQ(request.count("Sec-WebSocket-Protocol"), 0u);
  EXPECT_EQ(request.count("Sec-WebSocket-Extensions"), 0u);
  EXPECT_EQ(request.count("Origin"), 0u);
  EXPECT_EQ(request.count("Cookie"), 0u);
  EXPECT_EQ(request.header("User-Agent"), "meshagent/" + std::string(kVersion));
  EXPECT_TRUE(
      process->waitForLine("Linux client started, connected to " + controller->address(), 5s));
  EXPECT_TRUE(process->waitForLine("Node name: web-1", 5s));
}

TEST_F(AgentConnection, RouterRegistersItsSubnets) {
  // The blanks around the list and after the comma must not reach the registration, whose pattern
  // holds the two bare subnets. startRegistered is no use here, because its pattern demands web-1
  // and no router.
  agent =
      startAgent({"-name", "gw-1", "-subnet-router", "-subnets", " 192.168.1.0/24, 10.0.1.0/24 "});
  auto conn = controller->waitForConnection(10s);
  ASSERT_NE(conn, nullptr);
  auto first = conn->nextMessage(10s);
  ASSERT_TRUE(first);
  std::regex router(
      R"(\{"type":"register","payload":\{"node_name":"gw-1","public_key":"[0-9a-f]{64}","is_subnet_router":true,"subnets":\["192.168.1.0/24","10.0.1.0/24"\]\}\})");
  EXPECT_TRUE(std::regex_match(*first, router)) << *first;
  EXPECT_TRUE(agent->waitForLine(
      "Subnet router mode enabled, advertising: [192.168.1.0/24 10.0.1.0/24]", 5s));
  EXPECT_TRUE(agent->waitForLine("Subnet router mode: enabled", 5s));
}

TEST_F(AgentConnection, DispatchesByKindAndSurvivesBadMessages) {
  AgentProcess* process;
  auto conn = startRegistered(process);
  ASSERT_NE(conn, nullptr);
  // Index of the first line logged after start-up; both the wait and the slice below begin there.
  std::size_t from = process->lineCount();
  conn->sendText(R"({"type":"pong"})");
  conn->sendText(R"({"type":"pong","payload":{"anything":[1,2]}})");
  conn->sendText("this is not JSON");
  conn->sendText(R"({"type":5})");
  conn->sendText(R"({"type":"Peers","payload":[]})");
  conn->sendText(R"({"payload":{}})");
  conn->sendText("null");
  conn->sendBinary(R"({"type":"binary-kind"})");
  // Marks the end of the batch: messages are handled in order, so once its line is logged the
  // lines of the eight before it are there too.
  conn->sendText(R"({"type":"last"})");
  ASSERT_TRUE(process->waitForLine("Unknown message type: last", 10s, from));
  auto all = process->messages();
  std::vector<std::string> seen(all.begin() + static_cast<long>(from), all.end());
  // Nine messages give seven lines, as the two pongs are accepted silently. Text that is not JSON
  // and a numeric type fail to parse; a missing type and a bare null both count as an empty type;
  // "Peers" is unknown because case matters; a binary frame is dispatched like a text one.
  ASSERT_EQ(seen.size(), 7u) << ::testing::PrintToString(seen);
  EXPECT_TRUE(seen[0].starts_with("Failed to unmarshal message: ")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("Failed to unmarshal message: ")) << seen[1];
  EXPECT_EQ(seen[2], "Unknown message type: Peers");
  EXPECT_EQ(seen[3], "Unknown message type: ");
  EXPECT_EQ(seen[4], "Unknown message type: ");
  EXPECT_EQ(seen[5], "Unknown message type: binary-kind");
  EXPECT_EQ(seen[6], "Unknown message type: last");
}

TEST_F(AgentConnection, AnswersPingWithTheSamePayload) {
  AgentProcess* process;
  auto conn = startRegistered(process);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->ping("are you there?"));
  std::optional<controller_server::Frame> frame;
  // Skips other frames until the pong. The loop also ends when no frame comes within 5 s, and then
  // `frame` is empty and the assertion below fails.
  while ((frame = conn->nextFrame(5s)) && frame->kind != FrameKind::pong) {
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "are you there?");
}

TEST_F(AgentConnection, CloseIsEchoedThenTheAgentPausesAndRegistersAgain) {
  AgentProcess* process;
  auto conn = startRegistered(process);
  ASSERT_NE(conn, nullptr);
  std::string firstRegistration = registration;
  // Taken before the close is sent, so that the measured time cannot come out shorter than the
  // agent's pause of 5 s.
  auto closedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->close(1000));
  std::optional<controller_server::Frame> frame;
  while ((frame = conn->nextFrame(5s)) && frame->kind != FrameKind::close) {
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->closeCode, 1000);
  EXPECT_TRUE(process->waitForLine("WebSocket read error: ", 5s));

  auto again = controller->waitForConnection(15s);
  ASSERT_NE(again, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - closedAt, 5s);
  // The registration is the first frame of the new connection, with the same key.
  auto first = again->nextFrame(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, FrameKind::text);
  EXPECT_EQ(first->payload, firstRegistration);
}

TEST_F(AgentConnection, KeepsRetryingWhileTheControllerIsDownAndRegistersWhenBack) {
  AgentProcess* process;
  auto conn = startRegistered(process);
  ASSERT_NE(conn, nullptr);
  // Listening stops before the connection is dropped, so even the first attempt to reconnect finds
  // nobody there.
  controller->stopListening();
  conn->drop();
  ASSERT_TRUE(process->waitForLine("WebSocket read error: ", 5s));
  std::size_t index = 0;
  ASSERT_TRUE(process->waitForLine("Failed to reconnect: ", 10s, 0, &index))
      << ::testing::PrintToString(process->messages());
  // Searching from index + 1 demands a second failed attempt; from 0 the first line would match
  // again.
  ASSERT_TRUE(process->waitForLine("Failed to reconnect: ", 10s, index + 1));
  // The agent goes on dialling the address from its command line, so the listener has to return on
  // the same port.
  ASSERT_TRUE(controller->startListening());
  auto again = controller->waitForConnection(15s);
  ASSERT_NE(again, nullptr);
  auto first = again->nextMessage(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, registration);
  // After each failed attempt the earlier read error is logged again before the pause.
  auto log = process->messages();
  std::size_t failures = 0;
  // Stops one short of the end because each failure is checked against the line after it.
  for (std::size_t i = 0; i + 1 < log.size(); ++i) {
    if (log[i].starts_with("Failed to reconnect: ")) {
      ++failures;
      EXPECT_TRUE(log[i + 1].starts_with("WebSocket read error: ")) << log[i + 1];
    }
  }
  EXPECT_GE(failures, 2u);
}

// SIGTERM and SIGINT end the agent the same way: status 0, the shutdown line, and the connection
// dropped without a close frame.
struct ShutdownSignal {
  int number;
  const char* name;
};

// GoogleTest finds this overload through the namespace of the parameter type and prints, say,
// SIGTERM in its reports instead of the raw bytes of the struct.
void PrintTo(const ShutdownSignal& signal, std::ostream* out) { *out << signal.name; }

class AgentShutdown : public AgentConnection,
                      public ::testing::WithParamInterface<ShutdownSignal> {};

TEST_P(AgentShutdown, EndsWithoutACloseFrame) {
  AgentProcess* process;
  auto conn = startRegistered(process);
  ASSERT_NE(conn, nullptr);
  // The agent listens for signals right after its start-up lines; before that the default action
  // would end it.
  std::this_thread::sleep_for(300ms);
  process->signal(GetParam().number);
  // Status 0 shows that the agent handled the signal, since a process ended by the default action
  // has no exit status of its own.
  EXPECT_EQ(process->waitExit(10s), 0);
  EXPECT_TRUE(process->waitForLine("Shutting down Linux client...", 1s));
  auto end = conn->waitForEnd(5s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->closeFrameReceived);
}

INSTANTIATE_TEST_SUITE_P(Signals, AgentShutdown,
                         ::testing::Values(ShutdownSignal{SIGTERM, "SIGTERM"},
                                           ShutdownSignal{SIGINT, "SIGINT"}),
                         [](const ::testing::TestParamInfo<ShutdownSignal>& info) {
                           // Completes the test name, as in
                           // Signals/AgentShutdown.EndsWithoutACloseFrame/SIGTERM.
                           return std::string(info.param.name);
                         });

// Signals with nothing to do for the agent (a habitual `kill -HUP`) neither end it nor touch its
// connection.
TEST_F(AgentConnection, HangUpAndUserSignalsAreIgnored) {
  AgentProcess* process;
  auto conn = startRegistered(process);
  ASSERT_NE(conn, nullptr);
  // The default action of all three signals is to end the process, so the agent needs time to
  // change that before they are sent.
  std::this_thread::sleep_for(300ms);
  for (int number : {SIGHUP, SIGUSR1, SIGUSR2}) {
    process->signal(number);
  }
  EXPECT_EQ(process->waitExit(2s), std::nullopt);
  EXPECT_EQ(conn->waitForEnd(0s), std::nullopt);
  // Being alive is not enough: the answer to this message shows that the agent still reads from
  // the same connection.
  conn->sendText(R"({"type":"bogus"})");
  EXPECT_TRUE(process->waitForLine("Unknown message type: bogus", 5s));
  process->signal(SIGTERM);
  EXPECT_EQ(process->waitExit(10s), 0);
}

// One agent per interface (and network namespace): a second one for the same interface ends at
// once with one line, before it dials; another interface is free, and the interface is free again
// once the first agent has ended.
TEST_F(AgentConnection, ASecondAgentForTheSameInterfaceIsRefused) {
  AgentProcess* first;
  auto conn = startRegistered(first);
  ASSERT_NE(conn, nullptr);

  auto second = startAgent({"-name", "web-2"});
  EXPECT_EQ(second->waitExit(10s), 1);
  // Compares the whole log, so any additional line from the refused agent fails the test.
  EXPECT_EQ(second->messages(),
            std::vector<std::string>{"Another agent is already running for interface wgtest0"});
  EXPECT_EQ(controller->waitForConnection(1s), nullptr);

  AgentProcess other(
      {"-controller", controller->address(), "-interface", "wgtest1", "-name", "web-3"});
  // Also takes this agent's connection off the controller, so that the next one waited for is that
  // of web-4.
  EXPECT_NE(controller->waitForConnection(10s), nullptr);

  // SIGKILL leaves the agent no chance to clean up, so the claim on the interface has to end with
  // the process itself.
  first->signal(SIGKILL);
  // Without this wait the next agent could start while the killed one still holds the interface.
  first->waitExit(10s);
  auto again = startAgent({"-name", "web-4"});
  EXPECT_NE(controller->waitForConnection(10s), nullptr);
  EXPECT_EQ(again->waitExit(0s), std::nullopt);
}

TEST_F(AgentConnection, StartFailuresAreFatal) {
  struct Case {
    const char* name;
    controller_server::HandshakeMode mode;
    bool listening;
    std::string expected;
  } cases[] = {
      {"bad handshake", controller_server::HandshakeMode::answer200, true,
       "Failed to start client: failed to connect to controller: websocket: bad handshake"},
      {"refused", controller_server::HandshakeMode::upgrade, false,
       "Failed to start client: failed to connect to controller: "},
  };
  // The order of the cases matters: nothing starts the controller listening again, so the refused
  // case has to be last.
  for (const auto& c : cases) {
    controller->setHandshakeMode(c.mode);
    if (!c.listening) {
      controller->stopListening();
    }
    auto process = startAgent();
    EXPECT_EQ(process->waitExit(60s), 1) << c.name;
    auto log = process->messages();
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_TRUE(log.back().starts_with(c.expected)) << c.name << ": " << log.back();
    // The process has ended, so a single look at its log with no waiting time is enough.
    EXPECT_EQ(process->waitForLine("Linux client started", 0s), std::nullopt);
  }
}

}  // namespace
}  // namespace mesh
