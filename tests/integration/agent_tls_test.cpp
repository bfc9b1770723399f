// The real agent over wss:// against the controller fixture serving TLS with certificates made for
// this run: the start-ups that must fail, each with its exact fatal line and without the
// registration ever reaching the server, and the connections that must work (mutual TLS through
// a CONNECT or SOCKS5 proxy, past the proxy by NO_PROXY, to an IPv6 controller; a client
// certificate renewed before a reconnection).
#include "controller_server/controller_server.h"
#include "fixtures/proxy_fixture.h"
#include "support/agent_process.h"
#include "support/host.h"
#include "support/test_pki.h"
#include "support/tls_failure_cases.h"
#include "support/tls_serving.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>

namespace mesh {
namespace {

using namespace std::chrono_literals;
using controller_server::ControllerOptions;
using controller_server::ControllerServer;
using controller_server::HandshakeMode;
using fixtures::ProxyFixture;
using testsupport::AgentProcess;
using testsupport::forClient;
using testsupport::IssuedCertificate;
using testsupport::serving;

const std::regex kRegistration(
    R"(\{"type":"register","payload":\{"node_name":"web-1","public_key":"[0-9a-f]{64}","is_subnet_router":false\}\})");

using Certificates = testsupport::TlsCertificates;

// The environment that shows this client certificate.
std::vector<std::string> clientCertificate(const IssuedCertificate& cert) {
  return {"MESH_CONTROLLER_CERT=" + cert.certFile, "MESH_CONTROLLER_KEY=" + cert.keyFile};
}

class AgentTls : public testing::Test {
 protected:
  static void SetUpTestSuite() { certificates = new Certificates("web-1"); }
  static void TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(testsupport::enterPrivateNetworkNamespace()); }

  // The agent for the URL, trusting the run's CA unless `env` names other CAs.
  static std::unique_ptr<AgentProcess> startAgent(const std::string& url,
                                                  std::vector<std::string> env = {}) {
    if (std::none_of(env.begin(), env.end(), [](const std::string& entry) {
          return entry.starts_with("MESH_CONTROLLER_CA=");
        })) {
      env.push_back("MESH_CONTROLLER_CA=" + certificates->trusted.caFile());
    }
    return std::make_unique<AgentProcess>(
        std::vector<std::string>{"-controller", url, "-name", "web-1", "-interface", "wgtest0"},
        env);
  }

  // A controller that demands client certificates, the agent showing `cert` started against it,
  // and their connection once the agent's registration has arrived (nullptr if it did not).
  struct Registered {
    std::unique_ptr<ControllerServer> controller;
    std::unique_ptr<AgentProcess> agent;
    std::shared_ptr<controller_server::ControllerConnection> conn;
  };
  static Registered startRegistered(const IssuedCertificate& cert) {
    Registered r;
    r.controller = std::make_unique<ControllerServer>(
        serving(certificates->server, certificates->trusted.caFile()));
    r.agent = startAgent(fmt::format("wss://localhost:{}", r.controller->port()),
                         clientCertificate(cert));
    r.conn = r.controller->waitForConnection(10s);
    if (r.conn != nullptr && !r.conn->nextMessage(10s)) r.conn = nullptr;
    return r;
  }

  static Certificates* certificates;
};

Certificates* AgentTls::certificates = nullptr;

// A start that must fail: a shared case (its error is the reason after "Failed to start client:
// failed to connect to controller: "), and the agent's extra environment where the case has its
// own ("{dir}" in the reason is the directory of the run's certificates).
struct FailureCase : testsupport::TlsFailureCase {
  std::function<std::vector<std::string>(Certificates&)> env;
};
// gtest shows a case by its name, in listings and failures, rather than by its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// A server that never answers the handshake holds the agent for its whole 45-second dial limit:
// the start fails no earlier than that.
std::chrono::seconds dialLimitOf(const FailureCase& c) {
  return c.mode == HandshakeMode::silent ? 45s : 0s;
}

class AgentTlsFailure : public AgentTls, public testing::WithParamInterface<FailureCase> {};

TEST_P(AgentTlsFailure, EndsTheStartWithOneLineAndNoRegistration) {
  const FailureCase& c = GetParam();
  ControllerServer controller(c.server(*certificates));
  ASSERT_TRUE(controller.tlsReady());
  controller.setHandshakeMode(c.mode);
  const auto startedAt = std::chrono::steady_clock::now();
  auto agent = startAgent(fmt::format("wss://localhost:{}", controller.port()),
                          c.env ? c.env(*certificates) : std::vector<std::string>{});
  ASSERT_EQ(agent->waitExit(dialLimitOf(c) + 20s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - startedAt, dialLimitOf(c));
  const std::string expected =
      "Failed to start client: failed to connect to controller: " +
      fmt::format(fmt::runtime(c.error), fmt::arg("port", controller.port()),
                  fmt::arg("dir", certificates->trusted.directory()));
  EXPECT_EQ(agent->messages(), std::vector<std::string>{expected});
  while (auto server = controller.waitForConnection(1s)) {
    EXPECT_FALSE(server->upgraded());
    EXPECT_EQ(server->request().method, "");
    EXPECT_EQ(server->nextFrame(0ms), std::nullopt);
  }
}

// The shared failures, then this table's own: the agent's client key open to others, its CA
// file missing.
std::vector<FailureCase> failureCases() {
  std::vector<FailureCase> cases;
  for (const auto& shared : testsupport::tlsFailureCases()) cases.push_back({shared, nullptr});
  cases.push_back(
      {{"KeyOpenToOthers",
        [](Certificates& certs) { return serving(certs.server, certs.trusted.caFile()); },
        "tls: client key {dir}/open.key: group or others can access it (mode 0640); "
        "chmod 600 it"},
       [](Certificates& certs) {
         const auto open = certs.trusted.issue("open", forClient("web-1"));
         chmod(open.keyFile.c_str(), 0640);
         return clientCertificate(open);
       }});
  cases.push_back({{"UnreadableCaFile", [](Certificates& certs) { return serving(certs.server); },
                    "tls: controller CA {dir}/none.pem: no such file or directory"},
                   [](Certificates& certs) {
                     return std::vector<std::string>{
                         "MESH_CONTROLLER_CA=" + certs.trusted.directory() + "/none.pem"};
                   }});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, AgentTlsFailure, testing::ValuesIn(failureCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(AgentTls, RegistersOverMutualTls) {
  ControllerServer controller(serving(certificates->server, certificates->trusted.caFile()));
  const std::string url = fmt::format("wss://localhost:{}", controller.port());
  auto agent = startAgent(url, clientCertificate(certificates->client));
  auto conn = controller.waitForConnection(10s);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->clientCertificateName(), "web-1");
  EXPECT_EQ(conn->request().header("Host"), fmt::format("localhost:{}", controller.port()));
  EXPECT_EQ(conn->request().target, "/ws");
  auto registration = conn->nextMessage(10s);
  ASSERT_TRUE(registration);
  EXPECT_TRUE(std::regex_match(*registration, kRegistration)) << *registration;
  EXPECT_TRUE(agent->waitForLine("Linux client started, connected to " + url, 10s));
}

// A dial that must work, with mutual TLS: where the controller listens, the URL's authority
// ("{port}" is the controller's port; it is also the Host header), and the proxy in HTTPS_PROXY
// with the targets it must be asked for. The proxy maps "controller.test:443" onto the
// controller; with NO_PROXY set it refuses everything, so only a direct dial registers.
struct DialCase {
  std::string name;
  std::string listen;
  std::string authority;
  std::optional<ProxyFixture::Protocol> proxy;
  std::string noProxy;
  std::vector<std::string> proxied;
};
void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

class AgentTlsDial : public AgentTls, public testing::WithParamInterface<DialCase> {};

TEST_P(AgentTlsDial, RegistersOverMutualTls) {
  const DialCase& c = GetParam();
  if (c.listen != "127.0.0.1" && c.listen != "::1") {
    // An address of this namespace that is not loopback (loopback never goes through a proxy).
    ASSERT_EQ(testsupport::shell("ip addr add " + c.listen + "/32 dev lo"), 0);
  }
  ControllerOptions options = serving(certificates->server, certificates->trusted.caFile());
  options.address = c.listen;
  ControllerServer controller(options);
  ASSERT_TRUE(controller.tlsReady());
  const std::string authority =
      fmt::format(fmt::runtime(c.authority), fmt::arg("port", controller.port()));
  const std::string url = "wss://" + authority;

  std::vector<std::string> env = clientCertificate(certificates->client);
  std::optional<ProxyFixture> proxy;
  if (c.proxy) {
    proxy.emplace(*c.proxy);
    proxy->mapTarget("controller.test:443", controller.address());
    env.push_back("HTTPS_PROXY=" + proxy->url());
    if (!c.noProxy.empty()) {
      proxy->setRefuse(true);
      env.push_back("NO_PROXY=" + c.noProxy);
    }
  }
  auto agent = startAgent(url, env);
  auto conn = controller.waitForConnection(10s);
  ASSERT_NE(conn, nullptr) << ::testing::PrintToString(agent->messages());
  EXPECT_EQ(conn->clientCertificateName(), "web-1");
  EXPECT_EQ(conn->request().header("Host"), authority);
  EXPECT_EQ(conn->request().target, "/ws");
  auto registration = conn->nextMessage(10s);
  ASSERT_TRUE(registration);
  EXPECT_TRUE(std::regex_match(*registration, kRegistration)) << *registration;
  EXPECT_TRUE(agent->waitForLine("Linux client started, connected to " + url, 10s));
  if (proxy) {
    EXPECT_EQ(proxy->requestedTargets(), c.proxied);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgentTlsDial,
    testing::Values(DialCase{"ThroughAConnectProxy",
                             "127.0.0.1",
                             "controller.test",
                             ProxyFixture::Protocol::httpConnect,
                             "",
                             {"controller.test:443"}},
                    DialCase{"ThroughASocks5Proxy",
                             "127.0.0.1",
                             "controller.test",
                             ProxyFixture::Protocol::socks5,
                             "",
                             {"controller.test:443"}},
                    DialCase{"PastTheProxyByNoProxy",
                             "192.0.2.10",
                             "192.0.2.10:{port}",
                             ProxyFixture::Protocol::httpConnect,
                             "example.net, 192.0.2.0/24",
                             {}},
                    DialCase{"ToAnIpv6Controller", "::1", "[::1]:{port}", std::nullopt, "", {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(AgentTls, RenewedClientCertificateIsUsedAtTheReconnection) {
  auto [controller, agent, conn] =
      startRegistered(certificates->trusted.issue("renewing", forClient("web-1")));
  ASSERT_NE(conn, nullptr) << ::testing::PrintToString(agent->messages());
  EXPECT_EQ(conn->clientCertificateName(), "web-1");

  certificates->trusted.issue("renewing", forClient("web-1 renewed"));  // same files
  conn->drop();
  auto again = controller->waitForConnection(15s);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->clientCertificateName(), "web-1 renewed");
  auto registration = again->nextMessage(10s);
  ASSERT_TRUE(registration);
  EXPECT_TRUE(std::regex_match(*registration, kRegistration)) << *registration;
}

TEST_F(AgentTls, UnreadableKeyAtAReconnectionIsOneFailedAttempt) {
  const auto cert = certificates->trusted.issue("vanishing", forClient("web-1"));
  auto [controller, agent, conn] = startRegistered(cert);
  ASSERT_NE(conn, nullptr) << ::testing::PrintToString(agent->messages());

  chmod(cert.keyFile.c_str(), 0644);
  conn->drop();
  EXPECT_TRUE(agent->waitForLine(
      fmt::format("Failed to reconnect: tls: client key {}: group or others can access it (mode "
                  "0644); chmod 600 it",
                  cert.keyFile),
      15s));
  chmod(cert.keyFile.c_str(), 0600);
  auto again = controller->waitForConnection(15s);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->nextMessage(10s));
}

}  // namespace
}  // namespace mesh
