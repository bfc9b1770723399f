// The reverse of the kernel backend's SET_DEVICE builder (wgctrl/netlink_set_builder.h), for the
// tests and the fuzz target only: the interface name and the config that a sequence of messages
// carries, with continued peers joined again. It is strict where the builder is: device settings
// outside the first message, or a continued peer that repeats its settings, are errors.
#pragma once

#include "errors/result.h"
#include "wgctrl/netlink_attributes.h"
#include "wgctrl/wgctrl.h"

#include <span>
#include <string>

namespace mesh::wgctrl::netlink {

struct SetRequest {
  std::string name;
  Config config;
};

Result<SetRequest> decodeSetDevice(std::span<const Bytes> messages);

}  // namespace mesh::wgctrl::netlink
