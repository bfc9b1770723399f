// The status line the service manager shows, for each state the agent can be in.
#include "client/agent_status.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace mesh::client {
namespace {

// mktime reads these fields as local time and statusLine prints local time, so the expected text
// holds in whatever time zone the test runs.
std::chrono::system_clock::time_point localNoon() {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  // Months count from 0, so 11 is December.
  local.tm_mon = 11;
  local.tm_mday = 17;
  local.tm_hour = 12;
  local.tm_min = 0;
  local.tm_sec = 3;
  // A negative value lets mktime work out whether daylight saving time applies.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

TEST(AgentStatus, OneLinePerState) {
  AgentStatus registered;
  registered.nodeID = "3";
  registered.address = "10.98.0.2";
  registered.peers = 2;
  registered.connected = true;
  registered.lastMessage = localNoon();
  registered.addressApplied = true;

  // The copy keeps lastMessage, which statusLine prints whether or not the connection is up.
  AgentStatus reconnecting = registered;
  reconnecting.connected = false;
  reconnecting.lastError = "websocket: close 1006 (abnormal closure): unexpected EOF";

  // A count of 1 takes the singular "peer"; the line break and the escape byte must come out as
  // visible text.
  AgentStatus oneHostilePeer = registered;
  oneHostilePeer.peers = 1;
  oneHostilePeer.nodeID = "3\nREADY=1";
  oneHostilePeer.connected = false;
  oneHostilePeer.lastError = "close \x1b[31m";

  // Connected without a node ID is the state between a written registration and its reply;
  // lastMessage is unset and prints as "never".
  AgentStatus fresh;
  fresh.connected = true;

  AgentStatus noAddress = registered;
  noAddress.address = "";

  const std::pair<AgentStatus, std::string> cases[] = {
      {registered,
       "node 3 at 10.98.0.2, 2 peers on wg0, connected, last message 2026/12/17 12:00:03, "
       "meshagent 1.2.3"},
      {reconnecting,
       "node 3 at 10.98.0.2, 2 peers on wg0, reconnecting (websocket: close 1006 (abnormal "
       "closure): unexpected EOF), last message 2026/12/17 12:00:03, meshagent 1.2.3"},
      // Text from the controller cannot add a line to the notification (a forged "READY=1").
      {oneHostilePeer,
       "node 3\\nREADY=1 at 10.98.0.2, 1 peer on wg0, reconnecting (close \\x1b[31m), last "
       "message 2026/12/17 12:00:03, meshagent 1.2.3"},
      {fresh, "not registered, 0 peers on wg0, connected, last message never, meshagent 1.2.3"},
      {noAddress,
       "node 3 at -, 2 peers on wg0, connected, last message 2026/12/17 12:00:03, "
       "meshagent 1.2.3"},
  };
  for (const auto& [status, line] : cases) {
    EXPECT_EQ(statusLine(status, "wg0", "1.2.3"), line);
  }
}

TEST(AgentStatus, LongErrorsAreCut) {
  AgentStatus status;
  // Each "e" escapes to itself, so 1000 bytes come out as exactly 200; connected is false by
  // default, which is what brings the error into the line.
  status.lastError = std::string(1000, 'e');
  std::string line = statusLine(status, "wg0", "1.2.3");
  EXPECT_EQ(line, "not registered, 0 peers on wg0, reconnecting (" + std::string(200, 'e') +
                      "), last message never, meshagent 1.2.3");
}

TEST(AgentStatus, BeforeTheFirstRegistration) {
  EXPECT_EQ(connectingLine("192.0.2.1:8080", "1.2.3"),
            "connecting to 192.0.2.1:8080, meshagent 1.2.3");
}

}  // namespace
}  // namespace mesh::client
