// Which control connections the real binary sends through the proxy that HTTP_PROXY names. The
// proxy can reach the controller in every case, so only its record of requested targets tells
// whether the agent used it: loopback controllers and the hosts NO_PROXY lists are dialled
// directly, everything else goes through the proxy.
#include "fault_harness.h"
#include "fixtures/proxy_fixture.h"
#include "host.h"

namespace mesh::faults {
namespace {

using fixtures::ProxyFixture;
using testing::shell;

// A documentation address on a veth pair in the test's namespace: not loopback, yet local.
constexpr const char* kRemoteHost = "198.51.100.1";

struct ProxyChoiceCase {
  std::string name;
  std::string host;                      // the controller's host as given to -controller
  std::vector<std::string> environment;  // set after HTTP_PROXY; an empty value unsets
  bool proxied;
};

class ProxyChoice : public FaultTest, public ::testing::WithParamInterface<ProxyChoiceCase> {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    ASSERT_EQ(
        shell("ip link add vpc0 type veth peer name vpc1 && "
              "ip addr add 198.51.100.1/24 dev vpc0 && ip addr add 198.51.100.2/24 dev vpc1 && "
              "ip link set vpc0 up && ip link set vpc1 up"),
        0);
    controller = std::make_unique<ControllerFixture>(fixtures::ControllerOptions{"0.0.0.0"});
    proxy = std::make_unique<ProxyFixture>(ProxyFixture::Protocol::httpConnect);
    proxy->mapTarget(std::string(kRemoteHost) + ":" + std::to_string(controller->port()),
                     "127.0.0.1:" + std::to_string(controller->port()));
  }

  std::unique_ptr<ProxyFixture> proxy;
};

TEST_P(ProxyChoice, AgentDialsDirectlyOrThroughTheProxyAndRegisters) {
  const ProxyChoiceCase& choice = GetParam();
  const std::string address = choice.host + ":" + std::to_string(controller->port());
  std::vector<std::string> environment = {"HTTP_PROXY=" + proxy->url(),
                                          "http_proxy=", "NO_PROXY=", "no_proxy="};
  environment.insert(environment.end(), choice.environment.begin(), choice.environment.end());

  startAgent(environment, address);
  auto conn = controller->waitForConnection(10s);
  ASSERT_NE(conn, nullptr) << ::testing::PrintToString(agent->messages());
  auto first = conn->nextMessage(5s);
  ASSERT_TRUE(first && first->starts_with(R"({"type":"register",)")) << first.value_or("<none>");
  ASSERT_TRUE(agent->waitForLine("Node name: web-1", 5s));

  const std::vector<std::string> expected =
      choice.proxied ? std::vector<std::string>{address} : std::vector<std::string>{};
  EXPECT_EQ(proxy->requestedTargets(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    HttpProxyFromTheEnvironment, ProxyChoice,
    ::testing::Values(
        ProxyChoiceCase{"RemoteHostIsProxied", kRemoteHost, {}, true},
        ProxyChoiceCase{"OtherHostsInNoProxyStillProxied",
                        kRemoteHost,
                        {"NO_PROXY=192.0.2.7,controller.example"},
                        true},
        ProxyChoiceCase{"LoopbackAddressIsDirect", "127.0.0.1", {}, false},
        ProxyChoiceCase{"LocalhostIsDirect", "localhost", {}, false},
        ProxyChoiceCase{"AddressInNoProxyIsDirect", kRemoteHost, {"NO_PROXY=198.51.100.1"}, false},
        ProxyChoiceCase{"RangeInNoProxyIsDirect", kRemoteHost, {"NO_PROXY=198.51.100.0/24"}, false},
        ProxyChoiceCase{"LowerCaseNoProxyIsRead", kRemoteHost, {"no_proxy=198.51.100.1"}, false},
        ProxyChoiceCase{"StarInNoProxyIsDirect", kRemoteHost, {"NO_PROXY=*"}, false}),
    [](const ::testing::TestParamInfo<ProxyChoiceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mesh::faults
