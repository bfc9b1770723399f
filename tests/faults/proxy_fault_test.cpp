// The control connection and an HTTP CONNECT proxy: which connections the agent sends through it,
// and a proxy that misbehaves. The controller sits at a non-loopback address (on a veth pair in the
// test's namespace) that the proxy can reach, so only the proxy's record of requested targets
// tells whether the agent used it.
#include "faults/fault_harness.h"
#include "fixtures/proxy_fixture.h"
#include "support/host.h"

namespace mesh::faults {
namespace {

using fixtures::ProxyFixture;
using testsupport::shell;

class ProxyFaults : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    ASSERT_EQ(
        shell("ip link add vfp0 type veth peer name vfp1 && "
              "ip addr add 198.51.100.1/24 dev vfp0 && ip addr add 198.51.100.2/24 dev vfp1 && "
              "ip link set vfp0 up && ip link set vfp1 up"),
        0);
    // The controller listens on every address of the namespace; the agent is given the veth
    // address, which the proxy maps onto the listener.
    controller =
        std::make_unique<ControllerServer>(controller_server::ControllerOptions{"0.0.0.0"});
    remoteAddress = "198.51.100.1:" + std::to_string(controller->port());
    // Made here, inside the test's namespace, like everything the agent reaches.
    proxy = std::make_unique<ProxyFixture>(ProxyFixture::Protocol::httpConnect);
    proxy->mapTarget(remoteAddress, "127.0.0.1:" + std::to_string(controller->port()));
  }
  // The namespace, and the veth pair with it, goes away with the test process.

  std::vector<std::string> proxyEnvironment() {
    return {"HTTP_PROXY=" + proxy->url(), "http_proxy=", "NO_PROXY=", "no_proxy="};
  }

  std::unique_ptr<ProxyFixture> proxy;
  std::string remoteAddress;
};

TEST_F(ProxyFaults, ProxyDyingMidTunnelIsAReadErrorAndTheAgentReconnectsThroughIt) {
  startAgent(proxyEnvironment(), remoteAddress);
  auto conn = controller->waitForConnection(10s);
  ASSERT_NE(conn, nullptr);
  registration = conn->nextMessage(5s).value_or("");
  ASSERT_TRUE(registration.starts_with(R"({"type":"register",)")) << registration;
  ASSERT_TRUE(agent->waitForLine("Node name: web-1", 5s));
  EXPECT_EQ(proxy->requestedTargets(), std::vector<std::string>{remoteAddress});

  proxy->killTunnels();
  std::size_t mark = 0;
  EXPECT_TRUE(waitAfter(mark, "WebSocket read error: ", 5s))
      << ::testing::PrintToString(agent->messages());
  auto again = expectRegistersAgain(15s);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(proxy->requestedTargets(), (std::vector<std::string>{remoteAddress, remoteAddress}));
  expectHandles(*again, "after-proxy-death");
}

TEST_F(ProxyFaults, ProxyRefusingConnectIsFatalAtStart) {
  proxy->setRefuse(true);
  startAgent(proxyEnvironment(), remoteAddress);
  EXPECT_EQ(agent->waitExit(60s), 1);
  auto log = agent->messages();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("Failed to start client: failed to connect to controller: "))
      << log.back();
  EXPECT_EQ(proxy->requestedTargets(), std::vector<std::string>{remoteAddress});
  EXPECT_EQ(controller->connectionCount(), 0u);
}

struct ProxyChoiceCase {
  std::string name;
  std::string loopbackHost;              // dial this host instead of the veth address
  std::vector<std::string> environment;  // set after HTTP_PROXY; an empty value unsets
  bool proxied;
};

class ProxyChoice : public ProxyFaults, public ::testing::WithParamInterface<ProxyChoiceCase> {};

// Loopback controllers and the hosts NO_PROXY lists are dialled directly, everything else goes
// through the proxy.
TEST_P(ProxyChoice, AgentDialsDirectlyOrThroughTheProxyAndRegisters) {
  const ProxyChoiceCase& choice = GetParam();
  const std::string address = choice.loopbackHost.empty()
                                  ? remoteAddress
                                  : choice.loopbackHost + ":" + std::to_string(controller->port());
  std::vector<std::string> environment = proxyEnvironment();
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
        ProxyChoiceCase{"RemoteHostIsProxied", "", {}, true},
        ProxyChoiceCase{
            "OtherHostsInNoProxyStillProxied", "", {"NO_PROXY=192.0.2.7,controller.example"}, true},
        ProxyChoiceCase{"LoopbackAddressIsDirect", "127.0.0.1", {}, false},
        ProxyChoiceCase{"LocalhostIsDirect", "localhost", {}, false},
        ProxyChoiceCase{"AddressInNoProxyIsDirect", "", {"NO_PROXY=198.51.100.1"}, false},
        ProxyChoiceCase{"RangeInNoProxyIsDirect", "", {"NO_PROXY=198.51.100.0/24"}, false},
        ProxyChoiceCase{"LowerCaseNoProxyIsRead", "", {"no_proxy=198.51.100.1"}, false},
        ProxyChoiceCase{"StarInNoProxyIsDirect", "", {"NO_PROXY=*"}, false}),
    [](const ::testing::TestParamInfo<ProxyChoiceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mesh::faults
