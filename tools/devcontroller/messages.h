// The control messages as the development controller reads and writes them (nlohmann JSON).
// Reading is lenient: members of the wrong type are left empty.
#pragma once

#include "devcontroller/registry.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

namespace mesh::devcontroller {

struct Envelope {
  std::string type;
  nlohmann::json payload;  // null when absent
};

// One received WebSocket message; fails on text that is not a JSON object.
Result<Envelope> parseEnvelope(std::string_view text);

// The payload of an agent's "register".
Registration parseRegistration(const nlohmann::json& payload);
// The "node_id" of an agent's "update"; empty when missing.
std::string updateNodeID(const nlohmann::json& payload);

// {"type":"register","payload":{node_id, ip, network, peers, subnet_routes}} for `node`.
std::string registerReply(const Registry& registry, const Node& node);
// {"type":"peers","payload":[...]}: every other registered node.
std::string peersMessage(const Registry& registry, const Node& node);
// The "peers" message of every registered node, by node ID: the same texts as peersMessage(),
// made from one encoding of each node's record instead of one per list it appears in (a round to
// N agents costs N encodings, not N * (N - 1)).
std::map<std::string, std::string> peersMessages(const Registry& registry);
// {"type":"subnet_update","payload":{"subnet_routes":[...]}}: the subnets of every registered
// router, active while the router is connected.
std::string subnetUpdateMessage(const Registry& registry);

// The route list of the two messages above.
nlohmann::json subnetRoutes(const Registry& registry);

}  // namespace mesh::devcontroller
