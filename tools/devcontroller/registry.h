// The controller's view of the mesh: registered nodes with their IDs, overlay addresses, keys
// and advertised subnets. Plain bookkeeping without I/O or locking; the controller loop holds the
// lock around it.
#pragma once

#include "devcontroller/options.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mesh::devcontroller {

// The overlay network; node slot N gets 10.0.0.(N+1).
inline constexpr const char* kOverlayNetwork = "10.0.0.0/24";
inline constexpr int kMaxSlot = 253;
inline constexpr int kKeepAlive = 25;

// What an agent sends in its "register" message.
struct Registration {
  std::string nodeName;
  std::string publicKey;
  bool isSubnetRouter = false;
  std::vector<std::string> subnets;
};

struct Node {
  int slot = 0;          // 1, 2, ...: the N of "node-N"
  std::string id;        // "node-N"
  std::string ip;        // "10.0.0.(N+1)"
  std::string endpoint;  // from the command line; empty when not configured
  Registration registration;
  bool connected = false;  // an open connection carries this node's latest registration
};

class Registry {
 public:
  // Nodes named here get the slots 1, 2, ... in this order; others get the next free slot.
  explicit Registry(std::vector<EndpointConfig> endpoints);

  // Records a registration (a node registering again keeps its ID and address and takes the new
  // key and router settings) and marks the node connected. Fails when the overlay is full.
  Result<const Node*> registerNode(const Registration& registration);
  // The node's connection ended.
  void disconnect(const std::string& nodeID);

  const Node* find(const std::string& nodeID) const;
  // Every registered node in slot order.
  std::vector<const Node*> nodes() const;
  // Every registered node but the given one, in slot order: that node's peers.
  std::vector<const Node*> peersOf(const std::string& nodeID) const;

 private:
  int slotFor(const std::string& nodeName) const;

  std::vector<EndpointConfig> endpoints_;
  std::map<int, Node> nodes_;  // by slot
};

}  // namespace mesh::devcontroller
