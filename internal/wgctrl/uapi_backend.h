// The user-space backend with a socket directory of the caller's choice, so that tests can point
// it at a directory of their own.
#pragma once

#include "wgctrl/backend.h"

#include <memory>
#include <string>
#include <string_view>

namespace mesh::wgctrl::detail {

inline constexpr std::string_view kUserspaceSocketDir = "/var/run/wireguard";

// Each socket <dir>/<name>.sock stands for the device <name>.
std::unique_ptr<Backend> openUserspaceBackend(std::string socketDir);

}  // namespace mesh::wgctrl::detail
