// The agent's one central object: its key pair, the control connection to the controller, the
// receive and update tasks, and the handlers that turn the controller's messages into changes of
// the host's WireGuard interface, addresses and routes.
#pragma once

#include "client/agent_status.h"
#include "client/clock.h"
#include "client/command.h"
#include "client/route_bounds.h"
#include "client/stop_signal.h"
#include "errors/result.h"
#include "netaddr/netaddr.h"
#include "types/types.h"
#include "websocket/websocket.h"
#include "wgctrl/wgctrl.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mesh::client {

// Timings that tests may shorten; the agent always runs with the defaults.
struct Timing {
  std::chrono::nanoseconds updatePeriod = std::chrono::seconds(30);
  std::chrono::nanoseconds reconnectPause = std::chrono::seconds(5);
  websocket::DialOptions dial;
};

// Opens the control connection to a "ws://" or "wss://" URL: the WebSocket dial, with its TLS
// dial behind it for "wss://", on a real host (websocket::Conn::dial).
using Dialer = std::function<Result<std::unique_ptr<websocket::Conn>>(
    std::string_view url, const websocket::DialOptions& options)>;

// The host's two doors: every change the client makes to the host goes through one of them.
// Empty ones are the real ones: New then opens the device-configuration client (kernel first,
// then user space) and runs commands with runCommand. Tests hand in recorders. Beside them the
// window the client reads the host's networks through (readHostNetworks on a real host), the
// door to the controller (the WebSocket dial) and the client's time (the steady clock), which
// tests replace with a scripted controller and a clock they move by hand.
struct Host {
  std::unique_ptr<wgctrl::Client> devices;
  CommandRunner runCommand;
  std::function<Result<HostNetworks>()> readNetworks;
  Dialer dial;
  std::shared_ptr<Clock> clock;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetSubnetRouter(std::vector<std::string> subnets);
  Status Start();
  void Stop();

  // The receive task's step for one message: decodes it and hands it to its handler. Takes the
  // message by value so that its bytes can be freed once decoded. Only the receive task calls it;
  // tests drive the handlers through it from one thread that plays that task, without Start.
  void handleMessage(std::string message);

  // A copy of what the status line shows. Any thread.
  AgentStatus status();
  // True while the client's tasks are alive: the connection's I/O thread runs a task within
  // `ioWithin`, and the update task came round its loop within the update period plus
  // `updateStall` (it wakes at every tick; a write it makes may wait until the transport gives up
  // on a dead controller). The receive task is not asked: a handler may wait long on a slow `ip`.
  // Any thread; the main task's watchdog calls it.
  bool tasksAlive(std::chrono::milliseconds ioWithin, std::chrono::nanoseconds updateStall);

  const std::string& publicKeyText() const { return publicKey; }
  std::string nodeIDForTesting();

  friend Result<std::unique_ptr<Client>> New(std::string controllerAddr, std::string nodeName,
                                             std::string interfaceName, Timing timing, Host host);

 private:
  Client() = default;
  Status connect();
  Status register_();  // called with mu held
  void handleMessages();
  // One read and the handling of its message, or one read error and the reconnection after it.
  void receiveNext();
  // conn->read(), with running out of memory as a read error.
  Result<std::string> readMessage();
  void updateRoutine();
  void sendUpdate();
  // Changes the status under statusMu.
  template <typename Change>
  void changeStatus(Change&& change) {
    std::lock_guard lock(statusMu);
    change(agentStatus);
  }

  // The handlers take the payload decoded into its record; `nonPeersAtEnd` counts the elements at
  // the end of the peer list that made no peer (see types::Peer::NonPeersBefore).
  void handleRegisterResponse(types::RegisterResponse response, std::size_t nonPeersAtEnd);
  void handlePeersUpdate(std::vector<types::Peer> peers, std::size_t nonPeersAtEnd);
  void handleSubnetUpdate(types::SubnetUpdateRequest update);
  // Takes the records by value so that they can be freed once the device's peers are made. Each
  // element that made no peer gives its line at its place in the list.
  Status updateWireGuardPeers(std::vector<types::Peer> peers, std::size_t nonPeersAtEnd);
  Status setupWireGuard(const std::string& networkCIDR, std::vector<types::Peer> peers,
                        std::size_t nonPeersAtEnd);
  // Adds the applied peers' keys to appliedPeerKeys and the count to the status.
  void countAppliedPeers(const std::vector<wgctrl::PeerConfig>& peers);
  // What the peer says it advertises as a subnet router, into advertisedSubnets.
  void rememberAdvertisedSubnets(const wgctrl::Key& key, types::Peer& peer);
  Status createInterface();
  Status configureInterface(const std::string& networkCIDR, std::vector<types::Peer> peers,
                            std::size_t nonPeersAtEnd);
  Status setupSubnetRouting();
  Status updateSubnetRouting();
  // Shuts the current connection; takes closeMu only, never mu, which a blocked write may hold.
  void closeConnection();
  // The subnet refresh's checks of one subnet before it is routed via `gateway`; the reason the
  // route is refused, or nothing when it may go in. Reads the host once per refresh.
  std::optional<std::string> refuseRoute(const std::string& subnet, const netaddr::IP& gateway);
  // What a route or the overlay address is checked against, with the host read now.
  Result<RouteBounds> readBounds();
  // What a route or the overlay address is checked against, on this picture of the host.
  RouteBounds boundsOf(HostNetworks host);
  // Deletes the agent's route to `subnet` via `gateway`; a failure is a warning.
  void withdrawRoute(const std::string& subnet, const std::string& gateway);
  // Whether `route` is the route to `subnet` via `gateway`.
  static bool isRoute(const HostRoute& route, const std::string& subnet,
                      const std::string& gateway);
  // The overlay address's step of configureInterface: the address goes on the interface as the
  // agent's own, and the agent's earlier ones go.
  Status placeOverlayAddress(const netaddr::IP& address, const HostNetworks& host);

  std::string controllerAddr;
  std::string nodeName;
  std::string interfaceName;
  std::string nodeID;  // guarded by mu
  std::string privateKey;
  std::string publicKey;
  std::optional<netaddr::IP> ip;  // receive task only
  // Replaced by the receive task only, under both mu and closeMu: the receive task reads it
  // without a lock, the update task under mu, and Stop under closeMu alone, so that a write that
  // blocks while holding mu never holds up the shutdown.
  std::unique_ptr<websocket::Conn> conn;
  // The host's two doors (see Host), set by New. The member runCommand stands for the free one
  // in the handlers, so that their command lines read the same either way.
  std::unique_ptr<wgctrl::Client> wgClient;
  CommandRunner runCommand;
  StopSignal stopChan;
  // The door to the controller and the client's time (see Host), set by New.
  Dialer dial;
  std::shared_ptr<Clock> clock;
  bool isSubnetRouter = false;
  std::vector<std::string> subnets;
  std::vector<types::SubnetRoute> subnetRoutes;  // receive task only
  std::mutex mu;
  std::mutex closeMu;  // see conn; held only for the pointer swap and for close()

  // The (subnet, gateway) pairs the last subnet refresh added; withdrawn by the next one.
  std::vector<std::pair<std::string, std::string>> installedRoutes;  // receive task only
  // The subnets that each peer advertises as a subnet router, by public key, as the last peer list
  // naming the key said. Kept like the device keeps its peers: a later list naming the key replaces
  // its entry, a key never named again keeps it. A peer that is no router, or advertises nothing,
  // has no entry. The refresh routes an advertised subnet via its router.
  std::map<wgctrl::Key, std::vector<std::string>> advertisedSubnets;  // receive task only
  // The overlay address with its length ("10.98.0.2/24") that the agent last put on the
  // interface; replaced, and the old one deleted, when a registration reply brings another.
  std::optional<std::string> addedAddress;  // receive task only
  // The overlay network the interface holds for the mesh, once an address is in place.
  std::optional<netaddr::Prefix> overlay;  // receive task only
  // The ranges remote subnets and the overlay must lie in (MESH_ALLOWED_ROUTES), set by New.
  std::vector<netaddr::Prefix> allowedRanges;
  std::function<Result<HostNetworks>()> readNetworks;
  // The current refresh's bounds, from the host as the refresh found it less what it withdrew.
  std::optional<Result<RouteBounds>> refreshBounds;  // receive task only
  // What status() copies; written by the receive task, read by any thread.
  std::mutex statusMu;
  AgentStatus agentStatus;                   // guarded by statusMu
  std::vector<std::string> appliedPeerKeys;  // receive task only; sorted, for the peer count
  // When the update task last came round its loop (the client's clock, nanoseconds since its
  // epoch).
  std::atomic<std::int64_t> updateHeartbeat{0};
  Timing timing;
  std::thread receiveTask;
  std::thread updateTask;
};

Result<std::unique_ptr<Client>> New(std::string controllerAddr, std::string nodeName,
                                    std::string interfaceName, Timing timing = {}, Host host = {});

}  // namespace mesh::client
