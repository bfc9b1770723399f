#include "devcontroller/controller_loop.h"

#include "devcontroller/messages.h"
#include "logger/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace mesh::devcontroller {
namespace {

using namespace std::chrono_literals;

// How often the threads look at the stop flag while they wait.
constexpr auto kPoll = 200ms;
// How long a round waits after the first change, so that a burst of registrations (agents
// starting together, or coming back to a restarted controller) goes out as one round.
constexpr auto kSettle = 100ms;
// How long a message may take to reach its socket before the connection counts as gone.
constexpr auto kSendTimeout = 30s;

std::string describeRegistration(const Registration& registration, const Node& node) {
  std::string text =
      fmt::format("Registered {:?} as {} at {}", registration.nodeName, node.id, node.ip);
  if (registration.isSubnetRouter) {
    text += fmt::format(", subnet router for [{}]", fmt::join(registration.subnets, " "));
  }
  text += node.endpoint.empty() ? ", no endpoint configured" : ", endpoint " + node.endpoint;
  return text;
}

}  // namespace

ControllerLoop::ControllerLoop(controller_server::ControllerServer& server, Registry& registry)
    : server_(server), registry_(registry) {}

void ControllerLoop::run(const std::atomic<bool>& stop) {
  std::thread pusher([this, &stop] { fanOut(stop); });
  int accepted = 0;
  while (!stop.load()) {
    reapWorkers();
    auto connection = server_.waitForConnection(kPoll);
    if (!connection) continue;
    if (!connection->upgraded()) {
      auto request = connection->request();
      log::printf("Refused a connection: not a WebSocket upgrade on the agents' path ({} {})",
                  request.method, request.target);
      continue;
    }
    auto agent = std::make_shared<Agent>();
    agent->number = ++accepted;
    agent->connection = std::move(connection);
    {
      std::lock_guard lock(mu_);
      agents_.push_back(agent);
    }
    log::printf("Connection {} opened", agent->number);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    workers_.emplace_back(std::thread([this, agent, ended, &stop] {
                            serve(agent, stop);
                            ended->store(true);
                          }),
                          ended);
  }
  for (auto& [worker, ended] : workers_) worker.join();
  pusher.join();
}

void ControllerLoop::reapWorkers() {
  std::erase_if(workers_, [](auto& worker) {
    if (!worker.second->load()) return false;
    worker.first.join();
    return true;
  });
}

void ControllerLoop::fanOut(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    {
      std::unique_lock lock(mu_);
      if (!pendingChanged_.wait_for(lock, kPoll, [this] { return pending_.any(); })) continue;
    }
    std::this_thread::sleep_for(kSettle);
    std::vector<Queued> queued;
    {
      std::lock_guard sending(sendMu_);
      std::vector<Outgoing> round;
      {
        std::lock_guard lock(mu_);
        round = takeRound();
      }
      queued = queue(std::move(round));
    }
    report(std::move(queued));
  }
}

std::vector<ControllerLoop::Outgoing> ControllerLoop::takeRound() {
  Pending pending = std::exchange(pending_, {});
  std::vector<Outgoing> round;
  // The reasons of a round; a burst of registrations is summed up rather than listed.
  std::string why = pending.why.size() <= 3 ? fmt::format("{}", fmt::join(pending.why, ", "))
                                            : fmt::format("{} and {} more", pending.why.front(),
                                                          pending.why.size() - 1);
  // Every agent gets its full peer list, the one that registered too: an agent that registers
  // again while its interface keeps its address does not apply the peers of the reply (adding
  // the address fails first), and would otherwise miss a key that changed meanwhile.
  if (pending.peers) {
    auto messages = peersMessages(registry_);
    for (auto& agent : agents_) {
      if (agent->nodeID.empty()) continue;
      auto message = messages.find(agent->nodeID);
      if (message == messages.end()) continue;
      round.push_back({agent, agent->nodeID, std::move(message->second),
                       fmt::format("{} peers", registry_.peersOf(agent->nodeID).size())});
    }
  }
  std::string text = subnetUpdateMessage(registry_);
  auto routes = subnetRoutes(registry_);
  std::size_t active = 0;
  for (const auto& route : routes) active += route.value("active", false) ? 1 : 0;
  std::string what =
      fmt::format("subnet_update ({} routes, {} active; {})", routes.size(), active, why);
  // Routes that changed go to everyone; otherwise only the agents that registered since the last
  // round need them (the others hold these already).
  bool changed = text != lastRoutes_;
  lastRoutes_ = text;
  std::size_t lists = round.size();
  for (auto& agent : agents_) {
    if (agent->nodeID.empty()) continue;
    if (changed || std::ranges::find(pending.joined, agent) != pending.joined.end()) {
      round.push_back({agent, agent->nodeID, text, what});
    }
  }
  // Logged under the lock, so that a registration logged before this line is in this round (or an
  // earlier one), and one logged after it is not: the fleet test measures from here.
  log::printf("Round {}: {} peer lists, {} route updates ({})", ++rounds_, lists,
              round.size() - lists, why);
  return round;
}

// The end of the connection is looked at only when no message came, so messages that arrived
// before a close are still handled. When `stop` ends the loop, handleEnd is not called and the
// registry keeps its state.
void ControllerLoop::serve(const std::shared_ptr<Agent>& agent, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    if (auto message = agent->connection->nextMessage(kPoll)) {
      handleMessage(agent, *message);
      continue;
    }
    if (auto end = agent->connection->waitForEnd(0ms)) {
      // A close frame without a code is logged as 0.
      handleEnd(agent, end->closeFrameReceived
                           ? fmt::format("close frame {}", end->closeCode.value_or(0))
                           : end->error);
      return;
    }
  }
}

// Malformed and unknown messages are logged and dropped; the connection stays open.
void ControllerLoop::handleMessage(const std::shared_ptr<Agent>& agent, std::string_view text) {
  auto envelope = parseEnvelope(text);
  if (!envelope) {
    log::printf("Connection {}: dropped a message: {}", agent->number, envelope.error().message());
    return;
  }
  if (envelope->type == "register") return handleRegister(agent, envelope->payload);
  if (envelope->type == "update") return handleUpdate(*agent, envelope->payload);
  log::printf("Connection {}: unknown message type {:?}", agent->number, envelope->type);
}

void ControllerLoop::handleRegister(const std::shared_ptr<Agent>& agent,
                                    const nlohmann::json& payload) {
  Registration registration = parseRegistration(payload);
  std::unique_lock sending(sendMu_);
  std::vector<Outgoing> round;
  {
    std::lock_guard lock(mu_);
    auto registered = registry_.registerNode(registration);
    if (!registered) {
      log::printf("Connection {}: registration of {:?} refused: {}", agent->number,
                  registration.nodeName, registered.error().message());
      return;
    }
    const Node& node = **registered;
    // An older connection of the same node no longer speaks for it.
    for (auto& other : agents_) {
      if (other != agent && other->nodeID == node.id) other->nodeID.clear();
    }
    agent->nodeID = node.id;
    log::printf("{}", describeRegistration(registration, node));
    round.push_back(
        {agent, node.id, registerReply(registry_, node),
         fmt::format("register reply with {} peers", registry_.peersOf(node.id).size())});
    pending_.peers = true;
    pending_.joined.push_back(agent);
    pending_.why.push_back(node.id + " registered");
  }
  auto queued = queue(std::move(round));
  sending.unlock();
  pendingChanged_.notify_one();
  report(std::move(queued));
}

// Only logs the update. It sends nothing and so needs no sendMu_, but mu_ guards the registry
// look-up and the node it returns.
void ControllerLoop::handleUpdate(const Agent& agent, const nlohmann::json& payload) {
  std::string nodeID = updateNodeID(payload);
  std::lock_guard lock(mu_);
  const Node* node = registry_.find(nodeID);
  log::printf("Update from {} ({}) on connection {}", nodeID.empty() ? "(no node ID)" : nodeID,
              node ? node->registration.nodeName : "unknown node", agent.number);
}

void ControllerLoop::handleEnd(const std::shared_ptr<Agent>& agent, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    std::erase(agents_, agent);
    std::string nodeID = agent->nodeID;
    log::printf("Connection {}{} ended: {}", agent->number,
                nodeID.empty() ? std::string() : " of " + nodeID, reason);
    if (nodeID.empty()) return;
    registry_.disconnect(nodeID);
    const Node* node = registry_.find(nodeID);
    // A router that left takes its subnets out of force.
    if (node && node->registration.isSubnetRouter && !node->registration.subnets.empty()) {
      pending_.why.push_back(nodeID + " left");
    }
  }
  pendingChanged_.notify_one();
}

std::vector<ControllerLoop::Queued> ControllerLoop::queue(std::vector<Outgoing> round) {
  std::vector<Queued> queued;
  queued.reserve(round.size());
  for (auto& message : round) {
    auto sent = message.agent->connection->queueText(std::move(message.text));
    queued.push_back({std::move(message), std::move(sent)});
  }
  return queued;
}

void ControllerLoop::report(std::vector<Queued> queued) {
  for (auto& [message, sent] : queued) {
    if (sent.wait_for(kSendTimeout) == std::future_status::ready && sent.get()) {
      log::printf("Sent {} to {}", message.what, message.nodeID);
    } else {
      log::printf("Could not send {} to {}: connection {} is gone", message.what, message.nodeID,
                  message.agent->number);
    }
  }
}

}  // namespace mesh::devcontroller
