// The host side of the client: the WireGuard interface's creation, keying and address, and the
// routes of subnet routing. Host changes go through the device-configuration client and the host's
// `ip` and `sysctl` programs only.
#include "client/client.h"
#include "client/keys.h"
#include "logger/log.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mesh::client {
namespace {

// A looked-up device may report its private key; the agent never needs it.
void forgetPrivateKey(Result<wgctrl::Device>& device) {
  if (device.ok() && device->privateKey) {
    wipe(device->privateKey->data(), device->privateKey->size());
  }
}

// For each advertised subnet, the position in the device's order of the first peer that
// advertises it and has an endpoint to route through; a router not heard from yet gives way to the
// next. The texts are views into the advertisements, which outlive the refresh.
using SubnetRouters = std::unordered_map<std::string_view, std::size_t>;

SubnetRouters subnetRouters(const std::vector<wgctrl::Peer>& peers,
                            const std::map<wgctrl::Key, std::vector<std::string>>& advertised) {
  SubnetRouters routers;
  if (advertised.empty()) {
    return routers;
  }
  for (std::size_t index = 0; index < peers.size(); ++index) {
    const wgctrl::Peer& peer = peers[index];
    if (!peer.endpoint || !peer.endpoint->ip) {
      continue;
    }
    auto entry = advertised.find(peer.publicKey);
    if (entry == advertised.end()) {
      continue;
    }
    for (const std::string& subnet : entry->second) {
      routers.try_emplace(subnet, index);
    }
  }
  return routers;
}

}  // namespace

Status Client::setupWireGuard(const std::string& networkCIDR, std::vector<types::Peer> peers,
                              std::size_t nonPeersAtEnd) {
  MESH_TRY_WRAP(createInterface(), "failed to create interface");
  MESH_TRY_WRAP(configureInterface(networkCIDR, std::move(peers), nonPeersAtEnd),
                "failed to configure interface");
  log::printf("WireGuard interface {} configured", interfaceName);
  return success();
}

Status Client::createInterface() {
  auto device = wgClient->device(interfaceName);
  forgetPrivateKey(device);
  if (device.ok()) {
    log::printf("Interface {} already exists", interfaceName);
    return success();
  }
  MESH_TRY_WRAP(runCommand("ip", {"link", "add", interfaceName, "type", "wireguard"}),
                "failed to create WireGuard interface");
  MESH_TRY_WRAP(runCommand("ip", {"link", "set", interfaceName, "up"}),
                "failed to bring interface up");
  return success();
}

Status Client::configureInterface(const std::string& /*networkCIDR: the prefix is always 24*/,
                                  std::vector<types::Peer> peers, std::size_t nonPeersAtEnd) {
  auto keyBytes = hexToBytes(privateKey);
  if (!keyBytes.ok()) {
    return keyBytes.error().wrap("invalid private key");
  }
  auto key = keyFromBytes(*keyBytes);
  wipe(keyBytes->data(), keyBytes->size());
  if (!key.ok()) {
    return key.error().wrap("failed to create key");
  }
  wgctrl::Config keying;
  keying.privateKey = *key;
  wipe(key->data(), key->size());
  auto keyed = wgClient->configureDevice(interfaceName, keying);
  wipe(keying.privateKey->data(), keying.privateKey->size());
  if (!keyed.ok()) {
    return keyed.error().wrap("failed to configure device");
  }

  // "replace" rather than "add": on every registration after the first the interface already
  // holds the address, and "add" would fail there and throw away the reply's peers.
  std::string address = (ip ? netaddr::toString(*ip) : std::string("<nil>")) + "/24";
  MESH_TRY_WRAP(runCommand("ip", {"addr", "replace", address, "dev", interfaceName}),
                "failed to add IP address");
  changeStatus([](AgentStatus& status) { status.addressApplied = true; });
  // A reply with another address moves the node: the address the agent put on before goes, so
  // that addresses and their routes into the tunnel do not pile up. Only that one: an address
  // that someone else put on the interface stays.
  if (addedAddress && *addedAddress != address) {
    auto removed = runCommand("ip", {"addr", "del", *addedAddress, "dev", interfaceName});
    if (!removed.ok()) {
      log::printf("Warning: Failed to remove old IP address {}: {}", *addedAddress,
                  removed.error().message());
    }
  }
  addedAddress = address;
  return updateWireGuardPeers(std::move(peers), nonPeersAtEnd);
}

Status Client::setupSubnetRouting() {
  if (!isSubnetRouter || subnets.empty()) {
    return success();
  }
  auto forwarding = runCommand("sysctl", {"-w", "net.ipv4.ip_forward=1"});
  if (!forwarding.ok()) {
    log::printf("Warning: Failed to enable IP forwarding: {}", forwarding.error().message());
  }
  for (const std::string& subnet : subnets) {
    auto added = runCommand("ip", {"route", "add", subnet, "dev", interfaceName});
    if (!added.ok()) {
      log::printf("Warning: Failed to add route for {}: {}", subnet, added.error().message());
    }
  }
  log::printf("Subnet routing setup complete for: {}", log::listText(subnets));
  return success();
}

void Client::handleSubnetUpdate(types::SubnetUpdateRequest update) {
  subnetRoutes = std::move(update.SubnetRoutes);
  // The routes the controller listed, the ones left out as unusable included.
  log::printf("Received subnet update: {} routes", update.ListedRoutes);
  auto refreshed = updateSubnetRouting();
  if (!refreshed.ok()) {
    log::printf("Failed to update subnet routing: {}", refreshed.error().message());
  }
}

Status Client::updateSubnetRouting() {
  log::LineCap refusedRoutes("refused routes");  // per update: a hundred lines, then a count
  // Withdraw exactly what the previous refresh installed, nothing else.
  for (const auto& [subnet, gateway] : installedRoutes) {
    auto removed = runCommand("ip", {"route", "del", subnet, "via", gateway});
    if (!removed.ok()) {
      log::printf("Warning: Failed to flush routes: {}", removed.error().message());
    }
  }
  installedRoutes.clear();

  // One device read serves the whole refresh: nothing changes the device's peers in between, and
  // a read costs as much as the device has peers. Without an active route nothing is looked up.
  bool anyActive = std::any_of(subnetRoutes.begin(), subnetRoutes.end(),
                               [](const types::SubnetRoute& route) { return route.Active; });
  if (!anyActive) {
    return success();
  }
  auto device = wgClient->device(interfaceName);
  forgetPrivateKey(device);
  if (!device.ok()) {
    return success();
  }
  const SubnetRouters routers = subnetRouters(device->peers, advertisedSubnets);

  for (const types::SubnetRoute& route : subnetRoutes) {
    if (!route.Active) {
      continue;
    }
    for (std::size_t index = 0; index < device->peers.size(); ++index) {
      const wgctrl::Peer& peer = device->peers[index];
      // A peer not heard from yet has no endpoint to route through.
      if (!peer.endpoint || !peer.endpoint->ip) {
        continue;
      }
      std::string gateway = netaddr::toString(*peer.endpoint->ip);
      for (const std::string& subnet : route.Subnets) {
        // A subnet that a peer advertises goes via that peer alone; any other subnet via every
        // peer in turn, where the first to succeed carries it and `ip` refuses the others.
        if (auto router = routers.find(subnet);
            router != routers.end() && router->second != index) {
          continue;
        }
        if (auto refused = refuseRoute(subnet, *peer.endpoint->ip)) {
          refusedRoutes.printf("Warning: Failed to add route for {} via {}: {}", log::cut(subnet),
                               gateway, *refused);
          continue;
        }
        auto added = runCommand("ip", {"route", "add", subnet, "via", gateway});
        if (!added.ok()) {
          refusedRoutes.printf("Warning: Failed to add route for {} via {}: {}", log::cut(subnet),
                               gateway, log::cut(added.error().message()));
          continue;
        }
        installedRoutes.emplace_back(subnet, gateway);
      }
    }
  }
  return success();
}

std::optional<std::string> Client::refuseRoute(const std::string& subnet,
                                               const netaddr::IP& gateway) {
  // The subnet comes from the network: only a real prefix may reach `ip`, where a word such as
  // "default" would change what the command does.
  auto prefix = netaddr::parseCIDR(subnet);
  if (!prefix.ok()) {
    return "invalid subnet";
  }
  // `ip` must install exactly the prefix checked here: it reads "10.0.0.0/010" as /8.
  if (!netaddr::isCanonicalCIDR(subnet)) {
    return "not canonical";
  }
  // The controller routes the mesh, never all of the host's traffic.
  if (prefix->bits == 0) {
    return "prefix length 0";
  }
  // Packets to the gateway would be routed via the gateway itself.
  if (netaddr::contains(*prefix, gateway)) {
    return "contains the gateway";
  }
  // The control connection would be routed into the tunnel and cut. (Only a test that drives
  // the handlers has no connection, and so no controller's address to keep out.)
  if (!conn) {
    return std::nullopt;
  }
  std::string_view remote = conn->remoteAddress();
  remote = remote.substr(0, remote.find('%'));
  if (auto controller = netaddr::parseIP(remote);
      controller && netaddr::contains(*prefix, *controller)) {
    return "contains the controller's address";
  }
  return std::nullopt;
}

}  // namespace mesh::client
