/*
 * Assigns each node name a slot and derives its ID and overlay address from it. registerNode asks
 * slotFor for the slot, then creates or refreshes the entry in nodes_, from which the lookups
 * read. Entries are never erased, so slots are not reused and the returned pointers last as long
 * as the registry.
 */
#include "devcontroller/registry.h"

#include <fmt/format.h>

namespace mesh::devcontroller {

Registry::Registry(std::vector<EndpointConfig> endpoints) : endpoints_(std::move(endpoints)) {}

int Registry::slotFor(const std::string& nodeName) const {
  // A registered name comes first, which lets a returning node keep its slot.
  for (const auto& [slot, node] : nodes_) {
    if (node.registration.nodeName == nodeName) return slot;
  }
  for (std::size_t i = 0; i < endpoints_.size(); ++i) {
    if (endpoints_[i].nodeName == nodeName) return static_cast<int>(i) + 1;
  }
  // Unnamed nodes come after all named ones, so a named node's slot is always free for it.
  int slot = static_cast<int>(endpoints_.size()) + 1;
  while (nodes_.contains(slot)) ++slot;
  return slot;
}

Result<const Node*> Registry::registerNode(const Registration& registration) {
  int slot = slotFor(registration.nodeName);
  if (slot > kMaxSlot) return errorf("no overlay address left for {:?}", registration.nodeName);
  Node& node = nodes_[slot];
  // An empty ID means the entry was just inserted.
  if (node.id.empty()) {
    node.slot = slot;
    node.id = fmt::format("node-{}", slot);
    node.ip = fmt::format("10.0.0.{}", slot + 1);
    for (const auto& endpoint : endpoints_) {
      if (endpoint.nodeName == registration.nodeName) node.endpoint = endpoint.endpoint;
    }
  }
  node.registration = registration;
  node.connected = true;
  return &node;
}

void Registry::disconnect(const std::string& nodeID) {
  for (auto& [slot, node] : nodes_) {
    if (node.id == nodeID) node.connected = false;
  }
}

const Node* Registry::find(const std::string& nodeID) const {
  for (const auto& [slot, node] : nodes_) {
    if (node.id == nodeID) return &node;
  }
  return nullptr;
}

std::vector<const Node*> Registry::nodes() const {
  std::vector<const Node*> all;
  for (const auto& [slot, node] : nodes_) all.push_back(&node);
  return all;
}

std::vector<const Node*> Registry::peersOf(const std::string& nodeID) const {
  std::vector<const Node*> peers;
  for (const auto& [slot, node] : nodes_) {
    if (node.id != nodeID) peers.push_back(&node);
  }
  return peers;
}

}  // namespace mesh::devcontroller
