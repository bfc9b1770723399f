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
#include "support/tls_serving.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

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
using testsupport::forHosts;
using testsupport::IssuedCertificate;
using testsupport::serving;
using testsupport::servingIssued;
using testsupport::TestPki;
using testsupport::validBetween;

const std::regex kRegistration(
    R"(\{"type":"register","payload":\{"node_name":"web-1","public_key":"[0-9a-f]{64}","is_subnet_router":false\}\})");

struct Certificates {
  TestPki trusted;
  TestPki unknown{"Unknown CA"};
  IssuedCertificate server = trusted.issue(
      "server", forHosts({"localhost", "controller.test"}, {"127.0.0.1", "::1", "192.0.2.10"}));
  IssuedCertificate client = trusted.issue("client", forClient("web-1"));
};

// The environment that shows this client certificate.
std::vector<std::string> clientCertificate(const IssuedCertificate& cert) {
  return {"MESH_CONTROLLER_CERT=" + cert.certFile, "MESH_CONTROLLER_KEY=" + cert.keyFile};
}

class AgentTls : public testing::Test {
 protected:
  static void SetUpTestSuite() { certificates = new Certificates; }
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

  static Certificates* certificates;
};

Certificates* AgentTls::certificates = nullptr;

// A start that must fail: the server, the agent's extra environment, and the reason after
// "Failed to start client: failed to connect to controller: " ("{port}" is the server's port,
// "{dir}" the directory of the run's certificates). A server that never answers the handshake
// holds the agent for the whole dial limit: the start fails no earlier than that.
struct FailureCase {
  std::string name;
  std::function<ControllerOptions(Certificates&)> server;
  std::function<std::vector<std::string>(Certificates&)> env;
  std::string reason;
  HandshakeMode mode = HandshakeMode::upgrade;
  std::chrono::seconds dialLimit{0};
};

class AgentTlsFailure : public AgentTls, public testing::WithParamInterface<FailureCase> {};

TEST_P(AgentTlsFailure, EndsTheStartWithOneLineAndNoRegistration) {
  const FailureCase& c = GetParam();
  ControllerServer controller(c.server(*certificates));
  ASSERT_TRUE(controller.tlsReady());
  controller.setHandshakeMode(c.mode);
  const auto startedAt = std::chrono::steady_clock::now();
  auto agent = startAgent(fmt::format("wss://localhost:{}", controller.port()),
                          c.env ? c.env(*certificates) : std::vector<std::string>{});
  ASSERT_EQ(agent->waitExit(c.dialLimit + 20s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - startedAt, c.dialLimit);
  const std::string expected =
      "Failed to start client: failed to connect to controller: " +
      fmt::format(fmt::runtime(c.reason), fmt::arg("port", controller.port()),
                  fmt::arg("dir", certificates->trusted.directory()));
  EXPECT_EQ(agent->messages(), std::vector<std::string>{expected});
  while (auto server = controller.waitForConnection(1s)) {
    EXPECT_FALSE(server->upgraded());
    EXPECT_EQ(server->request().method, "");
    EXPECT_EQ(server->nextFrame(0ms), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgentTlsFailure,
    testing::Values(
        FailureCase{"UnknownCa",
                    [](Certificates& certs) {
                      return serving(certs.unknown.issue("case", forHosts({"localhost"})));
                    },
                    nullptr,
                    "tls: certificate verify failed: unable to get local issuer certificate "
                    "(localhost:{port})"},
        FailureCase{"WrongHostName",
                    [](Certificates& certs) {
                      return servingIssued(certs.trusted, forHosts({"other.example"}));
                    },
                    nullptr, "tls: certificate is valid for other.example, not localhost"},
        FailureCase{"Expired",
                    [](Certificates& certs) {
                      return servingIssued(certs.trusted,
                                           validBetween(forHosts({"localhost"}), -48h, -24h));
                    },
                    nullptr,
                    "tls: certificate verify failed: certificate has expired (localhost:{port})"},
        FailureCase{"NotYetValid",
                    [](Certificates& certs) {
                      return servingIssued(certs.trusted,
                                           validBetween(forHosts({"localhost"}), 24h, 48h));
                    },
                    nullptr,
                    "tls: certificate verify failed: certificate is not yet valid "
                    "(localhost:{port})"},
        FailureCase{"SelfSignedLeaf",
                    [](Certificates& certs) {
                      return serving(certs.trusted.selfSigned("case", forHosts({"localhost"})));
                    },
                    nullptr,
                    "tls: certificate verify failed: self-signed certificate (localhost:{port})"},
        FailureCase{"PlainWebSocketServer", [](Certificates&) { return ControllerOptions{}; },
                    nullptr, "tls: handshake: the server speaks plain HTTP (localhost:{port})"},
        FailureCase{
            "ClientCertificateDemandedButNoneSet",
            [](Certificates& certs) { return serving(certs.server, certs.trusted.caFile()); },
            nullptr,
            "tls: handshake: the server requires a client certificate "
            "(MESH_CONTROLLER_CERT, MESH_CONTROLLER_KEY) (localhost:{port})"},
        FailureCase{"ServerOlderThanTls12",
                    [](Certificates& certs) { return serving(certs.server, "", TLS1_1_VERSION); },
                    nullptr,
                    "tls: handshake: the server offers no TLS version from 1.2 on "
                    "(localhost:{port})"},
        // TCP accepted, nothing ever answered: the agent's 45-second dial limit ends the start.
        FailureCase{"HandshakeNeverCompletes",
                    [](Certificates& certs) { return serving(certs.server); }, nullptr,
                    "tls: handshake: i/o timeout (localhost:{port})", HandshakeMode::silent, 45s},
        FailureCase{
            "KeyOpenToOthers",
            [](Certificates& certs) { return serving(certs.server, certs.trusted.caFile()); },
            [](Certificates& certs) {
              const auto open = certs.trusted.issue("open", forClient("web-1"));
              chmod(open.keyFile.c_str(), 0640);
              return clientCertificate(open);
            },
            "tls: client key {dir}/open.key: group or others can access it (mode 0640); "
            "chmod 600 it"},
        FailureCase{"UnreadableCaFile", [](Certificates& certs) { return serving(certs.server); },
                    [](Certificates& certs) {
                      return std::vector<std::string>{
                          "MESH_CONTROLLER_CA=" + certs.trusted.directory() + "/none.pem"};
                    },
                    "tls: controller CA {dir}/none.pem: no such file or directory"}),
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
  ControllerServer controller(serving(certificates->server, certificates->trusted.caFile()));
  const auto first = certificates->trusted.issue("renewing", forClient("web-1"));
  auto agent =
      startAgent(fmt::format("wss://localhost:{}", controller.port()), clientCertificate(first));
  auto conn = controller.waitForConnection(10s);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->clientCertificateName(), "web-1");
  ASSERT_TRUE(conn->nextMessage(10s));

  certificates->trusted.issue("renewing", forClient("web-1 renewed"));  // same files
  conn->drop();
  auto again = controller.waitForConnection(15s);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->clientCertificateName(), "web-1 renewed");
  auto registration = again->nextMessage(10s);
  ASSERT_TRUE(registration);
  EXPECT_TRUE(std::regex_match(*registration, kRegistration)) << *registration;
}

TEST_F(AgentTls, UnreadableKeyAtAReconnectionIsOneFailedAttempt) {
  ControllerServer controller(serving(certificates->server, certificates->trusted.caFile()));
  const auto cert = certificates->trusted.issue("vanishing", forClient("web-1"));
  auto agent =
      startAgent(fmt::format("wss://localhost:{}", controller.port()), clientCertificate(cert));
  auto conn = controller.waitForConnection(10s);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->nextMessage(10s));

  chmod(cert.keyFile.c_str(), 0644);
  conn->drop();
  EXPECT_TRUE(agent->waitForLine(
      fmt::format("Failed to reconnect: tls: client key {}: group or others can access it (mode "
                  "0644); chmod 600 it",
                  cert.keyFile),
      15s));
  chmod(cert.keyFile.c_str(), 0600);
  auto again = controller.waitForConnection(15s);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->nextMessage(10s));
}

}  // namespace
}  // namespace mesh
