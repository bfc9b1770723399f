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
  // Not sent: the elements of the received list just before this one that made no peer (not an
  // object, or no public key). They cost no record, only this count, so that the line each one
  // gives still comes at its place in the list.
  std::size_t NonPeersBefore = 0;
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
// Received lists keep only what can be used: peers with a public key, active routes with at least
// one subnet, and the strings of string lists; whatever else an element holds costs no record.

struct SubnetUpdateRequest {
  std::vector<SubnetRoute> SubnetRoutes;  // "subnet_routes"
  // Not sent: how many elements the received list held, the routes left out included.
  std::size_t ListedRoutes = 0;
};

// A received message: its kind, and for the kinds the agent acts on, the payload decoded into
// that kind's record. Other kinds keep nothing of their payload.
struct Message {
  MessageType Type;  // "type"
  // The kind's length in bytes when Type holds only its first bytes, else 0: a kind of 64 KiB or
  // more is none the agent knows, and only the start of it is ever shown.
  std::size_t TypeSize = 0;
  RegisterResponse Register;         // "payload" of "register"
  std::vector<Peer> Peers;           // "payload" of "peers"
  SubnetUpdateRequest SubnetUpdate;  // "payload" of "subnet_update"
  // Elements at the end of the peer list ("peers", or the "peers" member of "register") that made
  // no peer, after the last that did (see Peer::NonPeersBefore).
  std::size_t NonPeersAtEnd = 0;
};

// Sent by the agent with "update".
struct UpdateRequest {
  std::string NodeID;    // "node_id"
  std::string Endpoint;  // "endpoint", omitted when empty
};

}  // namespace mesh::types
