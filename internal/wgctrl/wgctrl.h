// The device-configuration client: looks WireGuard devices up by name and configures them, on the
// kernel (generic netlink family "wireguard") or on a user-space implementation (UNIX socket in
// /var/run/wireguard). The kernel is asked first; a backend that does not know the device passes
// the request on. When no backend knows it, the error text is "file does not exist".
#pragma once

#include "errors/result.h"
#include "keys/key.h"
#include "netaddr/netaddr.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::wgctrl {

using Key = keys::Key;

inline constexpr std::string_view kNotFound = "file does not exist";

struct PeerConfig {
  Key publicKey{};
  bool remove = false;
  bool updateOnly = false;
  std::optional<Key> presharedKey;
  std::optional<netaddr::UDPAddr> endpoint;       // sent when present
  std::optional<int> persistentKeepaliveSeconds;  // sent when present (0 switches it off)
  bool replaceAllowedIPs = false;
  std::vector<netaddr::Prefix> allowedIPs;
};

struct Config {
  std::optional<Key> privateKey;
  std::optional<int> listenPort;
  std::optional<int> firewallMark;
  bool replacePeers = false;
  std::vector<PeerConfig> peers;
};

struct Peer {
  Key publicKey{};
  std::optional<netaddr::UDPAddr> endpoint;
  int persistentKeepaliveSeconds = 0;
  std::vector<netaddr::Prefix> allowedIPs;
};

struct Device {
  std::string name;
  std::optional<Key> privateKey;
  std::optional<Key> publicKey;
  int listenPort = 0;
  int firewallMark = 0;
  std::vector<Peer> peers;  // in the order the backend reported them
};

class Client {
 public:
  // Opens the kernel backend when the "wireguard" family resolves (its absence is no error) and
  // the user-space backend, which always exists.
  static Result<std::unique_ptr<Client>> open();

  virtual ~Client() = default;
  virtual Result<Device> device(std::string_view name) = 0;
  virtual Status configureDevice(std::string_view name, const Config& config) = 0;
  // Closes the backends in order and stops at the first failure.
  virtual Status close() = 0;
};

}  // namespace mesh::wgctrl
