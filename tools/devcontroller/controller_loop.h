// The development controller's work: accepts agents on the WebSocket server, answers each
// "register" with the node's ID, address and peers, then pushes "peers" to every registered agent
// and "subnet_update" to all of them (also when a router leaves), and logs every "update".
#pragma once

#include "controller_server/controller_server.h"
#include "devcontroller/registry.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace mesh::devcontroller {

class ControllerLoop {
 public:
  ControllerLoop(fixtures::ControllerFixture& server, Registry& registry);

  // Serves agents until `stop` is set, then waits for the per-connection threads.
  void run(const std::atomic<bool>& stop);

 private:
  // One accepted connection. `nodeID` is set once the agent registered on it.
  struct Agent {
    int number = 0;
    std::shared_ptr<fixtures::ControllerConnection> connection;
    std::string nodeID;  // guarded by mu_
  };

  // A message built under the lock and sent after it.
  struct Outgoing {
    std::shared_ptr<Agent> agent;
    std::string nodeID;
    std::string text;
    std::string what;  // for the log
  };

  void serve(const std::shared_ptr<Agent>& agent, const std::atomic<bool>& stop);
  void handleMessage(const std::shared_ptr<Agent>& agent, std::string_view text);
  void handleRegister(const std::shared_ptr<Agent>& agent, const nlohmann::json& payload);
  void handleUpdate(const Agent& agent, const nlohmann::json& payload);
  void handleEnd(const std::shared_ptr<Agent>& agent, const std::string& reason);
  // Adds a "subnet_update" for every registered agent to `round`. Needs mu_.
  void queueSubnetUpdate(std::vector<Outgoing>& round, std::string_view why);
  // Sends each message; logs what was sent, or that the connection is gone.
  static void send(const std::vector<Outgoing>& round);

  fixtures::ControllerFixture& server_;
  Registry& registry_;
  std::mutex mu_;      // registry_, agents_, Agent::nodeID
  std::mutex sendMu_;  // one round of pushes at a time, so agents get them in state order
  std::vector<std::shared_ptr<Agent>> agents_;
  std::vector<std::thread> workers_;
};

}  // namespace mesh::devcontroller
