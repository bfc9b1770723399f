// The host side of the client: the WireGuard interface's creation and keying, and the routes of
// subnet routing (the overlay address is overlay_address.cpp). Host changes go through the
// device-configuration client and the host's `ip` and `sysctl` programs only.
#include "client/client.h"
#include "client/keys.h"
#include "logger/log.h"

#include <fmt/format.h>

#include <netinet/in.h>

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

// kAgentRouteProtocol as `ip` takes it.
const std::string kRouteProtocol = std::to_string(kAgentRouteProtocol);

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

  // A refused address text leaves no address: `ip` refuses "<nil>", and the set-up stops there.
  if (!ip) {
    MESH_TRY_WRAP(runCommand("ip", {"addr", "replace", "<nil>/24", "dev", interfaceName}),
                  "failed to add IP address");
  } else {
    // An address the rule refuses is handled as none, with its reason; the peers still go in, as
    // nothing of them depends on the address.
    auto bounds = readBounds();
    std::optional<std::string> refused;
    if (!bounds.ok()) {
      refused = bounds.error().message();
    } else if ((refused = refuseOverlayAddress(*ip, *bounds))) {
      refused = fmt::format("address {} refused: {}", netaddr::toString(*ip), *refused);
    }
    if (refused) {
      auto applied = updateWireGuardPeers(std::move(peers), nonPeersAtEnd);
      auto failure = errorf("failed to add IP address: {}", *refused);
      if (!applied.ok()) {
        return errorf("{}; {}", failure.message(), applied.error().message());
      }
      return failure;
    }
    MESH_TRY_WRAP(placeOverlayAddress(*ip, bounds->host), "failed to add IP address");
    changeStatus([](AgentStatus& status) { status.addressApplied = true; });
  }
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
    auto added =
        runCommand("ip", {"route", "add", subnet, "dev", interfaceName, "proto", kRouteProtocol});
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
  refreshBounds.reset();
  // The host as this refresh finds it, before the withdrawal; what the refresh withdraws is taken
  // out of it below, so that it serves as the picture of the host after the withdrawal.
  auto host = readNetworks();
  // Withdraw exactly what the previous refresh installed, nothing else.
  std::vector<std::pair<std::string, std::string>> withdrawn = std::move(installedRoutes);
  installedRoutes.clear();
  for (const auto& [subnet, gateway] : withdrawn) {
    withdrawRoute(subnet, gateway);
  }
  // Routes with the agent's mark that no refresh of this run installed are an earlier run's: the
  // agent does not know them from memory, and they would stand in the way of the same routes now.
  std::vector<const HostRoute*> earlierRuns;
  if (host.ok()) {
    for (const HostRoute& route : host->routes) {
      if (route.protocol == kAgentRouteProtocol && route.gateway &&
          std::none_of(withdrawn.begin(), withdrawn.end(), [&](const auto& installed) {
            return isRoute(route, installed.first, installed.second);
          })) {
        earlierRuns.push_back(&route);
      }
    }
  }

  // One device read serves the whole refresh: nothing changes the device's peers in between, and
  // a read costs as much as the device has peers. Without an active route or an earlier run's
  // route nothing is looked up.
  bool anyActive = std::any_of(subnetRoutes.begin(), subnetRoutes.end(),
                               [](const types::SubnetRoute& route) { return route.Active; });
  if (!anyActive && earlierRuns.empty()) {
    return success();
  }
  auto device = wgClient->device(interfaceName);
  forgetPrivateKey(device);
  if (!device.ok()) {
    return success();
  }
  // An earlier run's route is this interface's when it goes via one of its peers' endpoints; a
  // marked route via any other address may be another mesh interface's agent's, and stays.
  for (const HostRoute* route : earlierRuns) {
    const bool viaPeer =
        std::any_of(device->peers.begin(), device->peers.end(), [&](const wgctrl::Peer& peer) {
          return peer.endpoint && peer.endpoint->ip && *peer.endpoint->ip == *route->gateway;
        });
    if (viaPeer) {
      withdrawn.emplace_back(netaddr::toString(route->destination),
                             netaddr::toString(*route->gateway));
      withdrawRoute(withdrawn.back().first, withdrawn.back().second);
    }
  }
  if (host.ok()) {
    std::erase_if(host->routes, [&](const HostRoute& route) {
      return std::any_of(withdrawn.begin(), withdrawn.end(),
                         [&](const auto& gone) { return isRoute(route, gone.first, gone.second); });
    });
    refreshBounds = boundsOf(std::move(host).value());
  } else {
    refreshBounds = Result<RouteBounds>(host.error());
  }
  if (!anyActive) {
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
        auto added =
            runCommand("ip", {"route", "add", subnet, "via", gateway, "proto", kRouteProtocol});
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
  // The rest is the rule of route_bounds.h, against the host as this refresh found it.
  if (!refreshBounds) {
    refreshBounds = readBounds();
  }
  if (!refreshBounds->ok()) {
    return refreshBounds->error().message();
  }
  return refuseSubnetRoute(*prefix, gateway, **refreshBounds);
}

void Client::withdrawRoute(const std::string& subnet, const std::string& gateway) {
  // With the mark, `ip` deletes only the agent's route: never one someone else put there since.
  auto removed =
      runCommand("ip", {"route", "del", subnet, "via", gateway, "proto", kRouteProtocol});
  if (!removed.ok()) {
    log::printf("Warning: Failed to flush routes: {}", removed.error().message());
  }
}

bool Client::isRoute(const HostRoute& route, const std::string& subnet,
                     const std::string& gateway) {
  auto prefix = netaddr::parseCIDR(subnet);
  return prefix.ok() && *prefix == route.destination && route.gateway &&
         netaddr::parseIP(gateway) == route.gateway;
}

Result<RouteBounds> Client::readBounds() {
  auto host = readNetworks();
  if (!host.ok()) {
    return host.error();
  }
  return boundsOf(std::move(host).value());
}

RouteBounds Client::boundsOf(HostNetworks host) {
  RouteBounds bounds;
  bounds.allowed = allowedRanges;
  bounds.host = std::move(host);
  bounds.meshInterface = interfaceName;
  bounds.overlay = overlay;
  // The routes the last refresh installed are the agent's, not the host's. (A refresh takes what
  // it withdraws out of its picture of the host; a registration reply reads it with them in place.)
  std::erase_if(bounds.host.routes, [&](const HostRoute& route) {
    return std::any_of(installedRoutes.begin(), installedRoutes.end(), [&](const auto& installed) {
      auto prefix = netaddr::parseCIDR(installed.first);
      return prefix.ok() && *prefix == route.destination;
    });
  });
  if (isSubnetRouter) {
    for (const std::string& subnet : subnets) {
      if (auto prefix = netaddr::parseCIDR(subnet); prefix.ok()) {
        bounds.ownRoutes.push_back(*prefix);
      }
    }
  }
  // The far end of the control connection, every address its name gave: a route over any of them
  // would carry the control connection into the tunnel and cut it. (Only a test that drives the
  // handlers has no connection.)
  if (conn) {
    auto& addresses = conn->throughProxy() ? bounds.proxyAddresses : bounds.controllerAddresses;
    std::vector<std::string> texts = conn->resolvedAddresses();
    texts.push_back(conn->remoteAddress());
    for (std::string_view text : texts) {
      if (auto address = netaddr::parseIP(text.substr(0, text.find('%')))) {
        addresses.push_back(*address);
      }
    }
  }
  return bounds;
}

}  // namespace mesh::client
