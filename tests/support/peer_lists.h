// Reproducible peer lists for tests and benchmarks, and their form as a `wg setconf` file, so
// that the host's own tool can configure the same peers the code under test does; and the
// controller's messages that carry peer lists, as the agent reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wgctrl/wgctrl.h"

namespace mesh::testsupport {

// `count` peers, each with an IPv4 endpoint, a keepalive and `ipsPerPeer` allowed IPs (IPv4 /32
// and IPv6 /128 in turn), all different.
wgctrl::Config makePeers(int count, int ipsPerPeer);

// The peers as a `wg setconf` file.
std::string toSetconf(const wgctrl::Config& config);

// A peer as the controller lists it. An empty endpoint or unset keep-alive is left out; subnets
// make it a subnet router ("is_subnet_router":true and its "subnets").
struct ListedPeer {
  std::string publicKey;  // the key's text as the controller sends it (hexadecimal)
  std::vector<std::string> allowedIPs;
  std::string endpoint;
  std::optional<long long> keepAlive;
  std::vector<std::string> subnets;
};
// `{"public_key":…,"allowed_ips":[…],…}` and `[peer,peer,…]`.
std::string peerJson(const ListedPeer& peer);
std::string peerListJson(const std::vector<ListedPeer>& peers);

// The controller's "peers" message around a list already written as JSON (any JSON value, so
// that tests can send lists the agent must refuse).
std::string peersMessage(std::string_view peerList);

// The controller's reply to a registration. Members not set keep the values below; an empty IP
// or subnet route list is left out of the reply.
class RegisterReply {
 public:
  RegisterReply& nodeID(std::string value);
  RegisterReply& ip(std::string value);
  RegisterReply& network(std::string value);
  RegisterReply& peers(std::string list);         // the list's JSON
  RegisterReply& subnetRoutes(std::string list);  // the list's JSON
  std::string text() const;

 private:
  std::string nodeID_ = "node-3";
  std::string ip_ = "10.0.0.3";
  std::string network_ = "10.0.0.0/24";
  std::string peers_ = "[]";
  std::string subnetRoutes_;
};

}  // namespace mesh::testsupport
