// Every SET_DEVICE message of one request at once, for the netlink tests, the fuzz target and the
// check in the test guest: the messages the kernel backend's builder yields in turn, which the
// agent itself sends one at a time.
#pragma once

#include "errors/result.h"
#include "wgctrl/netlink_set_builder.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace mesh::wgctrl::netlink {

Result<std::vector<Bytes>> encodeSetDevice(std::uint16_t family, std::string_view name,
                                           const Config& config,
                                           std::size_t messageSize = kMaxMessageSize);

}  // namespace mesh::wgctrl::netlink
