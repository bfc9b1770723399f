/*
 * Turns the agents' JSON texts into structs, and the registry's state into the JSON texts sent
 * back. An incoming text goes through parseEnvelope, whose type selects what reads the payload:
 * parseRegistration or updateNodeID. Both accept missing or mistyped members and yield empty
 * values for them. Outgoing texts are built from the same peer and route records, so a register
 * reply and a later push describe a node alike. Nothing here locks: the registry must not change
 * during a call, which ControllerLoop ensures by holding its mu_.
 */
#include "devcontroller/messages.h"

namespace mesh::devcontroller {
namespace {

using nlohmann::json;

// A missing member, one of another type and an empty string all come back as "", so callers cannot
// tell them apart.
std::string stringMember(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> stringList(const json& object, const char* key) {
  std::vector<std::string> list;
  if (!object.is_object()) return list;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return list;
  for (const auto& element : *it) {
    if (element.is_string()) list.push_back(element.get<std::string>());
  }
  return list;
}

// Texts from the agents were valid UTF-8 when parsed; replacing is only a guard, so that dump()
// never throws.
std::string compact(const json& value) {
  // An indent of -1 puts everything on one line, and the false leaves non-ASCII characters as
  // UTF-8 instead of escaping them.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json peerRecord(const Node& node) {
  json peer = {
      {"public_key", node.registration.publicKey},
      {"allowed_ips", json::array({node.ip + "/32"})},
  };
  if (!node.endpoint.empty()) peer["endpoint"] = node.endpoint;
  peer["keep_alive"] = kKeepAlive;
  peer["is_subnet_router"] = node.registration.isSubnetRouter;
  if (!node.registration.subnets.empty()) peer["subnets"] = node.registration.subnets;
  return peer;
}

json peerList(const Registry& registry, const Node& node) {
  json peers = json::array();
  for (const Node* peer : registry.peersOf(node.id)) peers.push_back(peerRecord(*peer));
  return peers;
}

}  // namespace

Result<Envelope> parseEnvelope(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value instead of a throw, so bad input
  // ends as an error result.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return errorf("not a JSON text");
  if (!value.is_object()) return errorf("not a JSON object");
  Envelope envelope;
  envelope.type = stringMember(value, "type");
  if (auto it = value.find("payload"); it != value.end()) envelope.payload = *it;
  return envelope;
}

Registration parseRegistration(const json& payload) {
  Registration registration;
  registration.nodeName = stringMember(payload, "node_name");
  registration.publicKey = stringMember(payload, "public_key");
  if (payload.is_object()) {
    auto router = payload.find("is_subnet_router");
    // The type is tested before get<bool>(), which throws on anything but a boolean; the string
    // "true" therefore counts as false.
    registration.isSubnetRouter =
        router != payload.end() && router->is_boolean() && router->get<bool>();
  }
  registration.subnets = stringList(payload, "subnets");
  return registration;
}

std::string updateNodeID(const json& payload) { return stringMember(payload, "node_id"); }

json subnetRoutes(const Registry& registry) {
  json routes = json::array();
  for (const Node* node : registry.nodes()) {
    // A router that is not connected stays in the list with "active" false; only nodes that offer
    // no subnets are left out.
    if (!node->registration.isSubnetRouter || node->registration.subnets.empty()) continue;
    routes.push_back({
        {"node_id", node->id},
        {"node_name", node->registration.nodeName},
        {"subnets", node->registration.subnets},
        {"active", node->connected},
    });
  }
  return routes;
}

std::string registerReply(const Registry& registry, const Node& node) {
  json payload = {
      {"node_id", node.id},
      {"ip", node.ip},
      {"network", kOverlayNetwork},
      {"peers", peerList(registry, node)},
      {"subnet_routes", subnetRoutes(registry)},
  };
  return compact({{"type", "register"}, {"payload", std::move(payload)}});
}

std::string peersMessage(const Registry& registry, const Node& node) {
  return compact({{"type", "peers"}, {"payload", peerList(registry, node)}});
}

// Encodes each node once and joins the finished records as text for each receiver: 100 nodes take
// 100 encodings instead of 9,900.
std::map<std::string, std::string> peersMessages(const Registry& registry) {
  auto nodes = registry.nodes();
  std::vector<std::string> records;
  records.reserve(nodes.size());
  std::size_t total = 0;
  for (const Node* node : nodes) {
    records.push_back(compact(peerRecord(*node)));
    // One more byte for the comma. The total includes the receiver's own record, so the reserved
    // size is an upper bound: records of 10, 20 and 30 bytes give 63, while the first node's list
    // needs 51.
    total += records.back().size() + 1;
  }
  // The envelope as compact() writes it: members in name order, "payload" before "type".
  constexpr std::string_view kHead = R"({"payload":[)";
  constexpr std::string_view kTail = R"(],"type":"peers"})";
  std::map<std::string, std::string> messages;
  for (std::size_t self = 0; self < nodes.size(); ++self) {
    std::string text;
    text.reserve(kHead.size() + total + kTail.size());
    text += kHead;
    bool first = true;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // A node is not its own peer. The comma depends on a flag rather than on i, because for node
      // 0 the first record written is number 1; a lone node gets an empty array.
      if (i == self) continue;
      if (!first) text += ',';
      first = false;
      text += records[i];
    }
    text += kTail;
    messages.emplace(nodes[self]->id, std::move(text));
  }
  return messages;
}

// ControllerLoop::takeRound compares this text with the previous one to see whether routes
// changed, so the same routes must always encode to the same text.
std::string subnetUpdateMessage(const Registry& registry) {
  json payload = {{"subnet_routes", subnetRoutes(registry)}};
  return compact({{"type", "subnet_update"}, {"payload", std::move(payload)}});
}

}  // namespace mesh::devcontroller
