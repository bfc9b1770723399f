// Placeholder until the kernel backend lands: reports that the kernel offers no "wireguard"
// family, so every request goes to the user-space backend.
#include "wgctrl/backend.h"

namespace mesh::wgctrl::detail {

Result<std::unique_ptr<Backend>> openKernelBackend() { return std::unique_ptr<Backend>(); }

}  // namespace mesh::wgctrl::detail
