/*
 * Builds peer lists from plain numbers and writes peers out as text, either as a `wg setconf` file
 * or as the controller's JSON. One peer's JSON goes into a list, and the list goes as text into a
 * "peers" message or a registration reply. Strings are pasted in without escaping, so callers pass
 * text that needs none.
 */
#include "support/peer_lists.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>
#include <sys/socket.h>

#include "support/test_keys.h"

#include <utility>

namespace mesh::testsupport {

using wgctrl::Config;
using wgctrl::PeerConfig;

// A count of zero or less gives a config without peers. The same arguments give the same peers on
// each run, since everything derives from the indexes.
Config makePeers(int count, int ipsPerPeer) {
  Config config;
  for (int i = 0; i < count; ++i) {
    PeerConfig peer;
    // Distinct keys from the index; the kernel takes any 32 bytes as a public key.
    crypto_generichash(peer.publicKey.data(), peer.publicKey.size(),
                       reinterpret_cast<const unsigned char*>(&i), sizeof(i), nullptr, 0);
    netaddr::IP endpoint;
    endpoint.family = AF_INET;
    // The last byte stays within 1 to 250 and the port within 10000 to 59999, so neither
    // overflows. Peer 300 gets last byte 51 and port 10300.
    endpoint.bytes = {192, 0, 2, static_cast<std::uint8_t>(i % 250 + 1)};
    peer.endpoint = netaddr::UDPAddr{endpoint, static_cast<std::uint16_t>(10000 + i % 50000)};
    peer.persistentKeepaliveSeconds = 25;
    for (int j = 0; j < ipsPerPeer; ++j) {
      netaddr::Prefix prefix;
      // The peer's index is split over two bytes, high byte first: peer 300 gives 1 and 44. With
      // `j` in a byte of its own, the addresses are distinct up to 65536 peers and 256 addresses
      // per peer.
      if (j % 2 == 0) {
        prefix.ip.family = AF_INET;
        prefix.ip.bytes = {10, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i >> 8),
                           static_cast<std::uint8_t>(i)};
        prefix.bits = 32;
      } else {
        prefix.ip.family = AF_INET6;
        prefix.ip.bytes = {};
        prefix.ip.bytes[0] = 0xfd;
        prefix.ip.bytes[2] = static_cast<std::uint8_t>(j);
        prefix.ip.bytes[14] = static_cast<std::uint8_t>(i >> 8);
        prefix.ip.bytes[15] = static_cast<std::uint8_t>(i);
        prefix.bits = 128;
      }
      peer.allowedIPs.push_back(prefix);
    }
    config.peers.push_back(std::move(peer));
  }
  return config;
}

// Only the public key, endpoint, keepalive and allowed IPs are written. Device settings, preshared
// keys and the replace and update flags do not reach the file.
std::string toSetconf(const Config& config) {
  std::string text = "[Interface]\n";
  for (const PeerConfig& peer : config.peers) {
    text += fmt::format("\n[Peer]\nPublicKey = {}\n", keyToBase64(peer.publicKey));
    if (peer.endpoint) text += fmt::format("Endpoint = {}\n", netaddr::toString(*peer.endpoint));
    if (peer.persistentKeepaliveSeconds) {
      text += fmt::format("PersistentKeepalive = {}\n", *peer.persistentKeepaliveSeconds);
    }
    if (!peer.allowedIPs.empty()) {
      text += "AllowedIPs = ";
      for (std::size_t i = 0; i < peer.allowedIPs.size(); ++i) {
        if (i > 0) text += ", ";
        text += netaddr::toString(peer.allowedIPs[i]);
      }
      text += "\n";
    }
  }
  return text;
}

namespace {

// ["a","b"], or [] when there is none.
std::string stringListJson(const std::vector<std::string>& items) {
  // The format string supplies the outer quotes and the join only those between items, so an empty
  // list would come out as [""], a list with one empty string.
  if (items.empty()) return "[]";
  return fmt::format(R"(["{}"])", fmt::join(items, R"(",")"));
}

}  // namespace

// The first two members are always present, so each optional one can bring its own leading comma.
// The closing brace comes last for the same reason.
std::string peerJson(const ListedPeer& peer) {
  std::string json = fmt::format(R"({{"public_key":"{}","allowed_ips":{})", peer.publicKey,
                                 stringListJson(peer.allowedIPs));
  if (!peer.endpoint.empty()) json += fmt::format(R"(,"endpoint":"{}")", peer.endpoint);
  if (peer.keepAlive) json += fmt::format(R"(,"keep_alive":{})", *peer.keepAlive);
  if (!peer.subnets.empty()) {
    json += R"(,"is_subnet_router":true,"subnets":)" + stringListJson(peer.subnets);
  }
  return json + "}";
}

std::string peerListJson(const std::vector<ListedPeer>& peers) {
  std::string list = "[";
  // The 150 bytes per peer are an estimate that saves regrowth; longer entries still fit.
  list.reserve(peers.size() * 150);
  for (const ListedPeer& peer : peers) {
    // A size above 1 means that a peer already follows the opening bracket.
    if (list.size() > 1) list += ',';
    list += peerJson(peer);
  }
  return list + "]";
}

std::string peersMessage(std::string_view peerList) {
  return fmt::format(R"({{"type":"peers","payload":{}}})", peerList);
}

// Each setter returns the object, so calls can be chained up to text().
RegisterReply& RegisterReply::nodeID(std::string value) {
  nodeID_ = std::move(value);
  return *this;
}

RegisterReply& RegisterReply::ip(std::string value) {
  ip_ = std::move(value);
  return *this;
}

RegisterReply& RegisterReply::network(std::string value) {
  network_ = std::move(value);
  return *this;
}

RegisterReply& RegisterReply::peers(std::string list) {
  peers_ = std::move(list);
  return *this;
}

RegisterReply& RegisterReply::subnetRoutes(std::string list) {
  subnetRoutes_ = std::move(list);
  return *this;
}

// The optional IP carries a trailing comma and the optional routes a leading one, which works
// because "network" and "peers" always stand between them. The final "}}" is a plain string, not a
// format string, so it really closes two objects: the payload and the message.
std::string RegisterReply::text() const {
  std::string text = fmt::format(R"({{"type":"register","payload":{{"node_id":"{}",)", nodeID_);
  if (!ip_.empty()) text += fmt::format(R"("ip":"{}",)", ip_);
  text += fmt::format(R"("network":"{}","peers":{})", network_, peers_);
  if (!subnetRoutes_.empty()) text += fmt::format(R"(,"subnet_routes":{})", subnetRoutes_);
  return text + "}}";
}

}  // namespace mesh::testsupport
