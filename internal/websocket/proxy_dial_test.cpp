// Dials through the HTTP CONNECT and SOCKS5 proxy fixtures. The names dialled (controller.test)
// are never resolved here: the proxy maps them onto the controller fixture on loopback. 0.0.0.0
// serves as a target that is not loopback by name yet stays on this machine when dialled
// directly, to see NO_PROXY at work.
#include "websocket/websocket.h"

#include "controller_server/controller_server.h"
#include "fixtures/proxy_fixture.h"
#include "fixtures/round_trip.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mesh::websocket {
namespace {

using namespace std::chrono_literals;
using controller_server::ControllerServer;
using fixtures::ProxyFixture;

constexpr auto kWait = 10s;

class ProxyDialTest : public testing::Test {
 protected:
  void SetUp() override { clearEnvironment(); }
  void TearDown() override { clearEnvironment(); }

  static void clearEnvironment() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
  }

  std::string controllerPort() const { return std::to_string(controller.port()); }

  ControllerServer controller;
};

struct ProxyKindCase {
  std::string name;
  ProxyFixture::Protocol protocol;
};

class ThroughProxy : public ProxyDialTest, public testing::WithParamInterface<ProxyKindCase> {};

TEST_P(ThroughProxy, NameIsTunnelledAndKeptInTheHostHeader) {
  ProxyFixture proxy(GetParam().protocol);
  proxy.mapTarget("controller.test:8080", controller.address());
  setenv("http_proxy", proxy.url().c_str(), 1);
  auto dialled = Conn::dial("ws://controller.test:8080/ws", DialOptions{kWait});
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  auto server = controller.waitForConnection(kWait);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->request().header("Host"), "controller.test:8080");
  EXPECT_EQ(proxy.requestedTargets(), std::vector<std::string>{"controller.test:8080"});
  EXPECT_TRUE(proxy.offeredCredentials().empty());
  fixtures::exchangeMessages(**dialled, *server, kWait);
}

TEST_P(ThroughProxy, LoopbackAndLocalhostAreNeverProxied) {
  ProxyFixture proxy(GetParam().protocol);
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto dialled = Conn::dial("ws://" + host + ":" + controllerPort() + "/ws", DialOptions{kWait});
    ASSERT_TRUE(dialled.ok()) << host << ": " << dialled.error().message();
    EXPECT_NE(controller.waitForConnection(kWait), nullptr);
  }
  EXPECT_TRUE(proxy.requestedTargets().empty());
}

TEST_P(ThroughProxy, NoProxyExclusionsGoDirect) {
  ProxyFixture proxy(GetParam().protocol);
  const std::string target = "0.0.0.0:" + controllerPort();
  proxy.mapTarget(target, controller.address());
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);

  auto proxied = Conn::dial("ws://" + target + "/ws", DialOptions{kWait});
  ASSERT_TRUE(proxied.ok()) << proxied.error().message();
  EXPECT_EQ(proxy.requestedTargets(), std::vector<std::string>{target});

  for (const std::string& exclusion :
       std::vector<std::string>{"0.0.0.0", "*", "0.0.0.0/8", "other.test, " + target}) {
    setenv("NO_PROXY", exclusion.c_str(), 1);
    auto direct = Conn::dial("ws://" + target + "/ws", DialOptions{kWait});
    ASSERT_TRUE(direct.ok()) << exclusion << ": " << direct.error().message();
    EXPECT_EQ(proxy.requestedTargets().size(), 1u) << exclusion;
  }
}

TEST_P(ThroughProxy, RefusalFailsTheDial) {
  ProxyFixture proxy(GetParam().protocol);
  proxy.setRefuse(true);
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  auto dialled = Conn::dial("ws://controller.test:8080/ws", DialOptions{kWait});
  ASSERT_FALSE(dialled.ok());
  const auto& message = dialled.error().message();
  if (GetParam().protocol == ProxyFixture::Protocol::httpConnect) {
    EXPECT_EQ(message, fmt::format("proxyconnect tcp: 127.0.0.1:{} refused CONNECT "
                                   "controller.test:8080: 403 Forbidden",
                                   proxy.port()));
  } else {
    EXPECT_EQ(message, fmt::format("socks connect tcp 127.0.0.1:{}->controller.test:8080: "
                                   "connection not allowed by ruleset",
                                   proxy.port()));
  }
}

TEST_P(ThroughProxy, TunnelCutMidwayEndsTheRead) {
  ProxyFixture proxy(GetParam().protocol);
  proxy.mapTarget("controller.test:8080", controller.address());
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  auto dialled = Conn::dial("ws://controller.test:8080/ws", DialOptions{kWait});
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  ASSERT_NE(controller.waitForConnection(kWait), nullptr);
  proxy.killTunnels();
  EXPECT_FALSE((*dialled)->read().ok());
}

TEST_P(ThroughProxy, UnreachableProxyFailsTheDial) {
  std::uint16_t port;
  {
    ProxyFixture gone(GetParam().protocol);
    port = gone.port();
  }
  const std::string scheme =
      GetParam().protocol == ProxyFixture::Protocol::httpConnect ? "http" : "socks5";
  setenv("HTTP_PROXY", fmt::format("{}://127.0.0.1:{}", scheme, port).c_str(), 1);
  auto dialled = Conn::dial("ws://controller.test:8080/ws", DialOptions{kWait});
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(
      dialled.error().message(),
      fmt::format("proxyconnect tcp: dial tcp 127.0.0.1:{}: connect: connection refused", port));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThroughProxy,
                         testing::Values(ProxyKindCase{"HttpConnect",
                                                       ProxyFixture::Protocol::httpConnect},
                                         ProxyKindCase{"Socks5", ProxyFixture::Protocol::socks5}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ProxyDialTest, HttpProxyCredentialsGoInProxyAuthorization) {
  ProxyFixture proxy(ProxyFixture::Protocol::httpConnect);
  proxy.mapTarget("controller.test:8080", controller.address());
  setenv("HTTP_PROXY", fmt::format("http://agent:s%3Acret@127.0.0.1:{}", proxy.port()).c_str(), 1);
  auto dialled = Conn::dial("ws://controller.test:8080/ws", DialOptions{kWait});
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  // base64("agent:s:cret")
  EXPECT_EQ(proxy.offeredCredentials(), std::vector<std::string>{"Basic YWdlbnQ6czpjcmV0"});
}

TEST_F(ProxyDialTest, Socks5UsernameAndPassword) {
  ProxyFixture proxy(ProxyFixture::Protocol::socks5);
  proxy.mapTarget("controller.test:8080", controller.address());
  proxy.requireCredentials("agent", "secret");
  setenv("HTTP_PROXY", fmt::format("socks5h://agent:secret@127.0.0.1:{}", proxy.port()).c_str(), 1);
  auto dialled = Conn::dial("ws://controller.test:8080/ws", DialOptions{kWait});
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  EXPECT_EQ(proxy.offeredCredentials(), std::vector<std::string>{"agent:secret"});

  setenv("HTTP_PROXY", fmt::format("socks5://agent:wrong@127.0.0.1:{}", proxy.port()).c_str(), 1);
  auto refused = Conn::dial("ws://controller.test:8080/ws", DialOptions{kWait});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().ends_with("username/password authentication failed"))
      << refused.error().message();
}

}  // namespace
}  // namespace mesh::websocket
