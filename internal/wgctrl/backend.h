// What each backend of the device-configuration client offers. A backend answers for a device it
// knows, says "not mine" (so the next backend is asked), or fails.
#pragma once

#include "wgctrl/wgctrl.h"

#include <memory>
#include <optional>
#include <string_view>

namespace mesh::wgctrl::detail {

class Backend {
 public:
  virtual ~Backend() = default;
  // nullopt: this backend does not know a device of that name.
  virtual Result<std::optional<Device>> device(std::string_view name) = 0;
  // false: this backend does not know a device of that name; nothing was changed.
  virtual Result<bool> configureDevice(std::string_view name, const Config& config) = 0;
  virtual Status close() = 0;
};

// The kernel backend, or nullptr when the kernel offers no "wireguard" generic netlink family (or
// no generic netlink at all). Fails only when netlink is there but cannot be used.
Result<std::unique_ptr<Backend>> openKernelBackend();

// The user-space backend (UNIX sockets in /var/run/wireguard); always available.
std::unique_ptr<Backend> openUserspaceBackend();

}  // namespace mesh::wgctrl::detail
