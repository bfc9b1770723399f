#include "client/client.h"
#include "client/keys.h"
#include "jsonwire/jsonwire.h"
#include "logger/log.h"

#include <malloc.h>

#include <limits>

namespace mesh::client {
namespace {

// Keepalive values are passed on as the controller gave them; only the conversion to the
// configuration's int saturates, so that an absurd value cannot wrap into a plausible one.
int keepaliveSeconds(std::int64_t value) {
  if (value > std::numeric_limits<int>::max()) {
    return std::numeric_limits<int>::max();
  }
  if (value < std::numeric_limits<int>::min()) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(value);
}

}  // namespace

void Client::handlePeersUpdate(nlohmann::json payload) {
  std::vector<types::Peer> peers = jsonwire::decodePeers(payload);
  // The generic document takes several times the memory of the records decoded from it. Freed
  // whole and handed back to the system before the device request is built, it does not add to
  // the peak memory of a large list.
  payload = nullptr;
  malloc_trim(0);
  auto applied = updateWireGuardPeers(peers);
  if (!applied.ok()) {
    log::printf("Failed to update WireGuard peers: {}", applied.error().message());
  }
}

Status Client::updateWireGuardPeers(const std::vector<types::Peer>& peers) {
  wgctrl::Config config;
  std::vector<wgctrl::PeerConfig>& wgPeers = config.peers;
  wgPeers.reserve(peers.size());
  for (const types::Peer& peer : peers) {
    auto keyBytes = hexToBytes(peer.PublicKey);
    if (!keyBytes.ok()) {
      log::printf("Invalid peer public key: {}", keyBytes.error().message());
      continue;
    }
    auto key = keyFromBytes(*keyBytes);
    if (!key.ok()) {
      log::printf("Failed to create peer key: {}", key.error().message());
      continue;
    }
    wgctrl::PeerConfig& wgPeer = wgPeers.emplace_back();
    wgPeer.publicKey = *key;
    wgPeer.allowedIPs.reserve(peer.AllowedIPs.size());
    for (const std::string& allowed : peer.AllowedIPs) {
      auto network = netaddr::parseCIDR(allowed);
      if (!network.ok()) {
        log::printf("Invalid allowed IP: {}", network.error().message());
        continue;
      }
      wgPeer.allowedIPs.push_back(*network);
    }
    if (!peer.Endpoint.empty()) {
      auto endpoint = netaddr::resolveUDPAddr(peer.Endpoint);
      if (endpoint.ok()) {
        wgPeer.endpoint = *endpoint;
      } else {
        log::printf("Invalid endpoint: {}", endpoint.error().message());
      }
    }
    wgPeer.persistentKeepaliveSeconds = keepaliveSeconds(peer.KeepAlive);
  }
  auto configured = wgClient->configureDevice(interfaceName, config);
  if (!configured.ok()) {
    return configured.error().wrap("failed to update peers");
  }
  log::printf("Updated {} peers", wgPeers.size());
  return success();
}

}  // namespace mesh::client
