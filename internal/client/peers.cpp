#include "client/client.h"
#include "client/keys.h"
#include "logger/log.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace mesh::client {
namespace {

// What a device takes as a persistent keep-alive: seconds, 0 switching it off. A device refuses
// the whole request for a value outside this range, so such a value never reaches it.
constexpr std::int64_t kMaxKeepaliveSeconds = 65535;

}  // namespace

void Client::countAppliedPeers(const std::vector<wgctrl::PeerConfig>& peers) {
  for (const wgctrl::PeerConfig& peer : peers) {
    std::string key(reinterpret_cast<const char*>(peer.publicKey.data()), peer.publicKey.size());
    auto at = std::lower_bound(appliedPeerKeys.begin(), appliedPeerKeys.end(), key);
    if (at == appliedPeerKeys.end() || *at != key) {
      appliedPeerKeys.insert(at, std::move(key));
    }
  }
  changeStatus([&](AgentStatus& status) { status.peers = appliedPeerKeys.size(); });
}

void Client::handlePeersUpdate(std::vector<types::Peer> peers, std::size_t nonPeersAtEnd) {
  auto applied = updateWireGuardPeers(std::move(peers), nonPeersAtEnd);
  if (!applied.ok()) {
    log::printf("Failed to update WireGuard peers: {}", applied.error().message());
  }
}

void Client::rememberAdvertisedSubnets(const wgctrl::Key& key, types::Peer& peer) {
  // The device keys peers by their bytes, so the entries do too: one form to compare in.
  if (!peer.IsSubnetRouter || peer.Subnets.empty()) {
    advertisedSubnets.erase(key);
    return;
  }
  advertisedSubnets[key] = std::move(peer.Subnets);
}

Status Client::updateWireGuardPeers(std::vector<types::Peer> peers, std::size_t nonPeersAtEnd) {
  // At most a hundred lines of each kind for one list, then their count: a list of garbage
  // cannot flood the log.
  log::LineCap badPeers("bad peers");
  log::LineCap badAllowedIPs("bad allowed IPs");
  // An element that made no peer (not an object, or no key) is a peer whose key has no bytes:
  // the line it has always given, at its place in the list, without a record kept for it.
  auto noPeers = [&badPeers](std::size_t count) {
    badPeers.repeat(count, "Failed to create peer key: incorrect key size: 0");
  };
  wgctrl::Config config;
  std::vector<wgctrl::PeerConfig>& wgPeers = config.peers;
  wgPeers.reserve(peers.size());
  for (types::Peer& peer : peers) {
    noPeers(peer.NonPeersBefore);
    auto keyBytes = hexToBytes(peer.PublicKey);
    if (!keyBytes.ok()) {
      badPeers.printf("Invalid peer public key: {}", log::cut(keyBytes.error().message()));
      continue;
    }
    auto key = keyFromBytes(*keyBytes);
    if (!key.ok()) {
      badPeers.printf("Failed to create peer key: {}", log::cut(key.error().message()));
      continue;
    }
    rememberAdvertisedSubnets(*key, peer);
    wgctrl::PeerConfig& wgPeer = wgPeers.emplace_back();
    wgPeer.publicKey = *key;
    wgPeer.allowedIPs.reserve(peer.AllowedIPs.size());
    for (const std::string& allowed : peer.AllowedIPs) {
      auto network = netaddr::parseCIDR(allowed);
      if (!network.ok()) {
        badAllowedIPs.printf("Invalid allowed IP: {}", log::cut(network.error().message()));
        continue;
      }
      wgPeer.allowedIPs.push_back(*network);
    }
    // Everything a device would refuse is left out here, so that one bad peer never costs the
    // request, and with it the peers after it: the peer goes in without that setting, and the
    // device keeps what it had.
    if (!peer.Endpoint.empty()) {
      auto endpoint = netaddr::resolveEndpoint(peer.Endpoint);
      if (endpoint.ok()) {
        wgPeer.endpoint = *endpoint;
      } else {
        badPeers.printf("Invalid endpoint: {}", log::cut(endpoint.error().message()));
      }
    }
    if (peer.KeepAlive >= 0 && peer.KeepAlive <= kMaxKeepaliveSeconds) {
      wgPeer.persistentKeepaliveSeconds = static_cast<int>(peer.KeepAlive);
    } else {
      badPeers.printf("Invalid keep-alive for peer {}: {} (allowed 0 to {} seconds)",
                      log::cut(peer.PublicKey), peer.KeepAlive, kMaxKeepaliveSeconds);
    }
  }
  noPeers(nonPeersAtEnd);
  badPeers.finish();
  badAllowedIPs.finish();
  // The records are not needed once the device's peers are made from them: freed before the
  // request is encoded, they do not add to the peak of a large list.
  std::vector<types::Peer>().swap(peers);
  auto configured = wgClient->configureDevice(interfaceName, config);
  if (!configured.ok()) {
    return configured.error().wrap("failed to update peers");
  }
  log::printf("Updated {} peers", wgPeers.size());
  countAppliedPeers(wgPeers);
  return success();
}

}  // namespace mesh::client
