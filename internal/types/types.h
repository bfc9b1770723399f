// The control messages exchanged with the controller. Data only: reading and writing them as JSON
// lives in the jsonwire module.
#pragma once

#include <nlohmann/json.hpp>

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

// The envelope of every message. On receipt the payload is held generically: objects as maps
// ordered by member name, numbers as doubles, null as absent.
struct Message {
  MessageType Type;        // "type"
  nlohmann::json Payload;  // "payload"
};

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

// Sent by the agent with "update".
struct UpdateRequest {
  std::string NodeID;    // "node_id"
  std::string Endpoint;  // "endpoint", omitted when empty
};

}  // namespace mesh::types
