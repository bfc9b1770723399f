// The order in which the client asks its backends. The backends are scripted: which backend
// answers is the very thing under test, and this machine has no kernel backend to try it on.
#include "wgctrl/chained_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mesh::wgctrl::detail {
namespace {

// A backend that knows one device (or none), may fail, and records what it was asked.
class ScriptedBackend final : public Backend {
 public:
  // The backends of a chain write to the same list, so it shows the order of calls across them.
  // Only a reference is kept: the list must outlive the backend.
  ScriptedBackend(std::string label, std::vector<std::string>& calls)
      : label_(std::move(label)), calls_(calls) {}

  // Left empty, it matches no name these tests ask for.
  std::string knows;                // the one device name it answers for
  std::optional<std::string> fail;  // fail every request with this text
  std::optional<std::string> failClose;

  Result<std::optional<Device>> device(std::string_view name) override {
    // Recorded before the failure check, so a request that fails still appears in the list.
    calls_.push_back(label_ + ".device");
    if (fail) return Error(*fail);
    if (name != knows) return std::optional<Device>();
    Device device;
    // The device carries the backend's label, not the name asked for, so a test can tell which
    // backend answered.
    device.name = label_;
    return std::optional<Device>(device);
  }
  Result<bool> configureDevice(std::string_view name, const Config&) override {
    calls_.push_back(label_ + ".configure");
    if (fail) return Error(*fail);
    return name == knows;
  }
  Status close() override {
    calls_.push_back(label_ + ".close");
    if (failClose) return Error(*failClose);
    return success();
  }

 private:
  std::string label_;
  std::vector<std::string>& calls_;
};

// The client owns the backends, and these refer to calls. Members are destroyed in reverse order,
// so calls must stay declared before client. A Chain must also stay where it was built, or the
// references would point at the old object.
struct Chain {
  std::vector<std::string> calls;
  ScriptedBackend* kernel = nullptr;
  ScriptedBackend* userspace = nullptr;
  std::unique_ptr<Client> client;

  Chain() {
    auto first = std::make_unique<ScriptedBackend>("kernel", calls);
    auto second = std::make_unique<ScriptedBackend>("userspace", calls);
    // Taken before the unique_ptrs are moved away. The tests script the backends through these
    // pointers, which are valid as long as the client keeps its backends.
    kernel = first.get();
    userspace = second.get();
    std::vector<std::unique_ptr<Backend>> backends;
    // The order of insertion is the order in which the client asks.
    backends.push_back(std::move(first));
    backends.push_back(std::move(second));
    client = makeChainedClient(std::move(backends));
  }
};

TEST(ChainedClient, KernelThatKnowsTheDeviceAnswersAlone) {
  Chain chain;
  chain.kernel->knows = "wg0";
  // Both backends know the name, so only the order can decide, and the list must show no call to
  // the second one.
  chain.userspace->knows = "wg0";
  auto device = chain.client->device("wg0");
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->name, "kernel");
  EXPECT_TRUE(chain.client->configureDevice("wg0", Config{}).ok());
  EXPECT_EQ(chain.calls, (std::vector<std::string>{"kernel.device", "kernel.configure"}));
}

TEST(ChainedClient, NotMinePassesToTheNextBackend) {
  Chain chain;
  chain.userspace->knows = "wg0";
  auto device = chain.client->device("wg0");
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->name, "userspace");
  EXPECT_TRUE(chain.client->configureDevice("wg0", Config{}).ok());
  // The configure call starts at the kernel again: the client does not remember that user space
  // answered for this device before.
  EXPECT_EQ(chain.calls, (std::vector<std::string>{"kernel.device", "userspace.device",
                                                   "kernel.configure", "userspace.configure"}));
}

TEST(ChainedClient, NobodyKnowsTheDevice) {
  Chain chain;
  // Each backend answers "not mine" without an error; the client itself turns that into this one.
  EXPECT_EQ(chain.client->device("wg0").error().message(), "file does not exist");
  EXPECT_EQ(chain.client->configureDevice("wg0", Config{}).error().message(),
            "file does not exist");
}

TEST(ChainedClient, AnyOtherErrorEndsTheOperation) {
  Chain chain;
  chain.kernel->fail = "operation not permitted";
  // User space would answer for the device, so a client that went on after the kernel's error
  // would succeed here and fail the test.
  chain.userspace->knows = "wg0";
  EXPECT_EQ(chain.client->device("wg0").error().message(), "operation not permitted");
  EXPECT_EQ(chain.client->configureDevice("wg0", Config{}).error().message(),
            "operation not permitted");
  EXPECT_EQ(chain.calls, (std::vector<std::string>{"kernel.device", "kernel.configure"}));
}

TEST(ChainedClient, CloseGoesInOrderAndStopsAtTheFirstFailure) {
  Chain chain;
  EXPECT_TRUE(chain.client->close().ok());
  EXPECT_EQ(chain.calls, (std::vector<std::string>{"kernel.close", "userspace.close"}));

  // A fresh chain, because the first one's list already holds two close calls.
  Chain failing;
  failing.kernel->failClose = "close failed";
  auto closed = failing.client->close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "close failed");
  // User space is not asked to close once the kernel backend has failed.
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"kernel.close"}));
}

TEST(ChainedClient, WithoutKernelBackendOnlyUserspaceIsAsked) {
  // Declared before the client so that it is destroyed after the backend that writes to it.
  std::vector<std::string> calls;
  auto only = std::make_unique<ScriptedBackend>("userspace", calls);
  // Has to be set before the move below, which leaves this pointer null.
  only->knows = "wg0";
  std::vector<std::unique_ptr<Backend>> backends;
  backends.push_back(std::move(only));
  auto client = makeChainedClient(std::move(backends));
  EXPECT_TRUE(client->device("wg0").ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"userspace.device"}));
}

}  // namespace
}  // namespace mesh::wgctrl::detail
