// The client over an ordered list of backends: each operation asks them in turn until one knows
// the device.
#pragma once

#include "wgctrl/backend.h"

#include <memory>
#include <vector>

namespace mesh::wgctrl::detail {

std::unique_ptr<Client> makeChainedClient(std::vector<std::unique_ptr<Backend>> backends);

}  // namespace mesh::wgctrl::detail
