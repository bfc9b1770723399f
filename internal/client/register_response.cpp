/*
 * Applies the controller's answer to a registration: the node ID, address and routes are stored
 * first, then WireGuard and, on a subnet router, the routing are set up, where a failed step is
 * logged and does not stop the next.
 */
#include "client/client.h"
#include "logger/log.h"

namespace mesh::client {

void Client::handleRegisterResponse(types::RegisterResponse response, std::size_t nonPeersAtEnd) {
  {
    // Held for the node ID alone and released before the status change and the slow setup steps.
    std::lock_guard lock(mu);
    nodeID = response.NodeID;
  }
  // A refused address text leaves no address; the address step then fails visibly.
  ip = netaddr::parseIP(response.IP);
  changeStatus([&](AgentStatus& status) {
    status.nodeID = response.NodeID;
    status.address = ip ? netaddr::toString(*ip) : "";
  });
  subnetRoutes = std::move(response.SubnetRoutes);

  log::printf("Registered with controller: {} at {}", log::cut(response.NodeID),
              ip ? netaddr::toString(*ip) : "<nil>");
  if (isSubnetRouter) {
    log::printf("Subnet router advertising: {}", log::listText(subnets));
  }

  auto wireguard = setupWireGuard(response.Network, std::move(response.Peers), nonPeersAtEnd);
  if (!wireguard.ok()) {
    log::printf("Failed to setup WireGuard: {}", wireguard.error().message());
  }
  if (isSubnetRouter) {
    auto routing = setupSubnetRouting();
    if (!routing.ok()) {
      log::printf("Failed to setup subnet routing: {}", routing.error().message());
    }
  }
}

}  // namespace mesh::client
