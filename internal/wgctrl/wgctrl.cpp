// The front of the device-configuration client: the kernel backend (when the kernel offers one)
// is asked first, then the user-space backend. The caller never learns which one answered.
#include "wgctrl/wgctrl.h"

#include "wgctrl/backend.h"
#include "wgctrl/chained_client.h"

#include <utility>

namespace mesh::wgctrl {
namespace detail {
namespace {

// The order of the vector is the order of asking, and the first backend that knows the device ends
// the search.
class ChainedClient final : public Client {
 public:
  explicit ChainedClient(std::vector<std::unique_ptr<Backend>> backends)
      : backends_(std::move(backends)) {}

  Result<Device> device(std::string_view name) override {
    for (auto& backend : backends_) {
      // An error ends the lookup at once; only an empty result moves on to the next backend.
      MESH_ASSIGN_OR_RETURN(std::optional<Device> found, backend->device(name));
      if (found) return std::move(*found);
    }
    return notFound();
  }

  Status configureDevice(std::string_view name, const Config& config) override {
    for (auto& backend : backends_) {
      // False means that this backend does not know the device. A failure is returned as it is,
      // without trying the configuration on a later backend.
      MESH_ASSIGN_OR_RETURN(bool configured, backend->configureDevice(name, config));
      if (configured) return success();
    }
    return notFound();
  }

  Status close() override {
    for (auto& backend : backends_) {
      auto closed = backend->close();
      if (!closed.ok()) return closed;
    }
    return success();
  }

 private:
  // Also the answer when the list of backends is empty.
  static Error notFound() { return Error(std::string(kNotFound)); }

  std::vector<std::unique_ptr<Backend>> backends_;
};

}  // namespace

std::unique_ptr<Client> makeChainedClient(std::vector<std::unique_ptr<Backend>> backends) {
  return std::make_unique<ChainedClient>(std::move(backends));
}

}  // namespace detail

Result<std::unique_ptr<Client>> Client::open() {
  std::vector<std::unique_ptr<detail::Backend>> backends;
  MESH_ASSIGN_OR_RETURN_WRAP(auto kernel, detail::openKernelBackend(), "kernel backend");
  // A null pointer means that the kernel offers no such backend. Leaving it out here lets the
  // loops above call every entry unchecked.
  if (kernel) backends.push_back(std::move(kernel));
  // Added last, so it is asked last.
  backends.push_back(detail::openUserspaceBackend());
  return detail::makeChainedClient(std::move(backends));
}

}  // namespace mesh::wgctrl
