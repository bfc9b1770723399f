// The control messages exchanged with the controller. Data only: reading and writing them as JSON
// lives in the jsonwire module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::types {

using MessageType = std::string;

inline constexpr std::string_view kTypeRegister = "register";
inline constexpr std::string_view kTypeUpdate = "update";
inline constexpr std::string_view kTypePeers = "peers";
inline constexpr std::string_view kTypeSubnetUpdate = "subnet_update";
inline constexpr std::string_view kTypePong = "pong";

// Sent by the agent with "register".
struct RegisterRequest {
  std::string NodeName;              // "node_name"
  std::string PublicKey;             // "public_key"
  std::string Endpoint;              // "endpoint", omitted when empty
  bool IsSubnetRouter = false;       // "is_subnet_router"
  std::vector<std::string> Subnets;  // "subnets", omitted when empty
};

struct Peer {
  std::string PublicKey;                // "public_key"
  std::vector<std::string> AllowedIPs;  // "allowed_ips"
  std::string Endpoint;                 // "endpoint", omitted when empty
  std::int64_t KeepAlive = 0;           // "keep_alive", omitted when 0
  bool IsSubnetRouter = false;          // "is_subnet_router"
  std::vector<std::string> Subnets;     // "subnets", omitted when empty
};

struct SubnetRoute {
  std::string NodeID;                // "node_id"
  std::string NodeName;              // "node_name"
  std::vector<std::string> Subnets;  // "subnets"
  bool Active = false;               // "active"
};

// The controller's answer to "register".
struct RegisterResponse {
  std::string NodeID;                     // "node_id"
  std::string IP;                         // "ip"
  std::string Network;                    // "network"
  std::vector<Peer> Peers;                // "peers"
  std::vector<SubnetRoute> SubnetRoutes;  // "subnet_routes", omitted when empty
};

struct SubnetUpdateRequest {
  std::vector<SubnetRoute> SubnetRoutes;  // "subnet_routes"
};

// A received message: its kind, and for the kinds the agent acts on, the payload decoded into
// that kind's record. Other kinds keep nothing of their payload.
struct Message {
  MessageType Type;                  // "type"
  RegisterResponse Register;         // "payload" of "register"
  std::vector<Peer> Peers;           // "payload" of "peers"
  SubnetUpdateRequest SubnetUpdate;  // "payload" of "subnet_update"
  // Elements of the peer list ("peers", or the "peers" member of "register") that are not
  // objects: they make no peer and are only counted.
  std::size_t NonObjectPeers = 0;
};

// Sent by the agent with "update".
struct UpdateRequest {
  std::string NodeID;    // "node_id"
  std::string Endpoint;  // "endpoint", omitted when empty
};

}  // namespace mesh::types
