// What the agent tells its service manager about itself: a copy of its state taken at one moment,
// and the one status line made from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mesh::client {

struct AgentStatus {
  std::string nodeID;   // empty before the first registration reply
  std::string address;  // the overlay address of the last registration reply, or empty
  // The peers the agent put on the interface since it started (it never removes one).
  std::size_t peers = 0;
  bool connected = false;  // false from a read error until the next registration is written
  std::string lastError;   // the connection's last error (read error, failed reconnection)
  std::optional<std::chrono::system_clock::time_point> lastMessage;  // from the controller
  // The address of a registration reply is on the interface: the node is in the mesh.
  bool addressApplied = false;
};

// One line, for example
//   "node 3 at 10.98.0.2, 2 peers on wg0, connected, last message 2026/12/17 12:00:03,
//    meshagent 0.1.0"
// or, while reconnecting, "..., reconnecting (websocket: close 1006 ...), ...". Text from outside
// (the node ID, the error) is escaped as in the log, so the line stays one line.
std::string statusLine(const AgentStatus& status, std::string_view interfaceName,
                       std::string_view version);

// The line before the first registration: "connecting to HOST:PORT, meshagent 0.1.0".
std::string connectingLine(std::string_view controllerAddr, std::string_view version);

}  // namespace mesh::client
