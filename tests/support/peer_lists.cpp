/*
 * Derives WireGuard peers from nothing but the peer and address indices, and writes a peer list as
 * setconf text. No random source is involved, so the same two counts give the same keys, endpoints
 * and prefixes again. The text carries what the builder sets on a peer: key, endpoint, keepalive
 * and allowed IPs.
 */
#include "support/peer_lists.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/socket.h>

#include "support/test_keys.h"

namespace mesh::testsupport {

using wgctrl::Config;
using wgctrl::PeerConfig;

Config makePeers(int count, int ipsPerPeer) {
  Config config;
  for (int i = 0; i < count; ++i) {
    PeerConfig peer;
    // Distinct keys from the index; the kernel takes any 32 bytes as a public key.
    crypto_generichash(peer.publicKey.data(), peer.publicKey.size(),
                       reinterpret_cast<const unsigned char*>(&i), sizeof(i), nullptr, 0);
    netaddr::IP endpoint;
    endpoint.family = AF_INET;
    endpoint.bytes = {192, 0, 2, static_cast<std::uint8_t>(i % 250 + 1)};
    peer.endpoint = netaddr::UDPAddr{endpoint, static_cast<std::uint16_t>(10000 + i % 50000)};
    peer.persistentKeepaliveSeconds = 25;
    for (int j = 0; j < ipsPerPeer; ++j) {
      netaddr::Prefix prefix;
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

}  // namespace mesh::testsupport
