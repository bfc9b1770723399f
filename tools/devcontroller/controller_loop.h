// The development controller's work: accepts agents on the WebSocket server, answers each
// "register" with the node's ID, address and peers, then pushes "peers" to every registered agent
// and "subnet_update" to the newcomer (to all of them when the routes changed, also when a router
// leaves), and logs every "update".
//
// The pushes go out in rounds from one thread: a round starts a moment after the first change
// and carries every change made until then, and changes made while a round is being sent wait
// for the next. When N agents register at once (a start, the controller's own restart) they get
// a few full lists each instead of N, and the controller encodes each node once per round.
#pragma once

#include "controller_server/controller_server.h"
#include "devcontroller/registry.h"

#include <atomic>
#include <condition_variable>
#include <future>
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
  ControllerLoop(controller_server::ControllerServer& server, Registry& registry);

  // Serves agents until `stop` is set, then waits for the per-connection threads.
  void run(const std::atomic<bool>& stop);

 private:
  // One accepted connection. `nodeID` is set once the agent registered on it.
  struct Agent {
    int number = 0;
    std::shared_ptr<controller_server::ControllerConnection> connection;
    std::string nodeID;  // guarded by mu_
  };

  // A message built under the lock and sent after it.
  struct Outgoing {
    std::shared_ptr<Agent> agent;
    std::string nodeID;
    std::string text;
    std::string what;  // for the log
  };

  // What the next round sends. Guarded by mu_.
  struct Pending {
    bool peers = false;                          // every registered agent gets its peer list
    std::vector<std::shared_ptr<Agent>> joined;  // get "subnet_update" even if the routes stay
    std::vector<std::string> why;                // for the log

    bool any() const { return peers || !joined.empty() || !why.empty(); }
  };

  void serve(const std::shared_ptr<Agent>& agent, const std::atomic<bool>& stop);
  // The thread that sends the rounds, until `stop` is set.
  void fanOut(const std::atomic<bool>& stop);
  // The round for what is pending, built from the registry's state now. Needs mu_.
  std::vector<Outgoing> takeRound();
  // Joins the threads of connections that ended.
  void reapWorkers();
  void handleMessage(const std::shared_ptr<Agent>& agent, std::string_view text);
  void handleRegister(const std::shared_ptr<Agent>& agent, const nlohmann::json& payload);
  void handleUpdate(const Agent& agent, const nlohmann::json& payload);
  void handleEnd(const std::shared_ptr<Agent>& agent, const std::string& reason);
  // A message handed to its connection, and the outcome to come.
  struct Queued {
    Outgoing message;
    std::future<bool> sent;
  };
  // Hands each message to its connection without waiting (needs sendMu_, which keeps every
  // agent's messages in state order); then logs what was sent, or that the connection is gone.
  static std::vector<Queued> queue(std::vector<Outgoing> round);
  static void report(std::vector<Queued> queued);

  controller_server::ControllerServer& server_;
  Registry& registry_;
  std::mutex mu_;      // registry_, agents_, Agent::nodeID, pending_, lastRoutes_, rounds_
  std::mutex sendMu_;  // messages are queued in state order, one round at a time
  std::vector<std::shared_ptr<Agent>> agents_;
  Pending pending_;
  std::condition_variable pendingChanged_;  // with mu_
  std::string lastRoutes_;                  // the "subnet_update" last sent to everyone
  int rounds_ = 0;                          // rounds taken so far, for the log
  // Each connection's thread, with the flag it sets when it ends.
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> workers_;
};

}  // namespace mesh::devcontroller
