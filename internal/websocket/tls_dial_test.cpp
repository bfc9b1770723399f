// wss:// dials against the controller fixture serving TLS with certificates made for this run:
// the dials that must fail, each with its exact error and without the upgrade request ever
// reaching the server, and the dials that must work (names, addresses, IPv6, proxies, client
// certificates, files renewed between dials).
#include "websocket/websocket.h"

#include "controller_server/controller_server.h"
#include "fixtures/proxy_fixture.h"
#include "fixtures/round_trip.h"
#include "support/test_pki.h"
#include "support/tls_serving.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace mesh::websocket {
namespace {

using namespace std::chrono_literals;
using controller_server::ControllerOptions;
using controller_server::ControllerServer;
using controller_server::TlsServerOptions;
using fixtures::ProxyFixture;
using testsupport::CertificateProfile;
using testsupport::forClient;
using testsupport::forHosts;
using testsupport::IssuedCertificate;
using testsupport::serving;
using testsupport::servingIssued;
using testsupport::TestPki;
using testsupport::validBetween;

constexpr auto kWait = 10s;

constexpr const char* kVariables[] = {"MESH_CONTROLLER_CA",
                                      "MESH_CONTROLLER_CERT",
                                      "MESH_CONTROLLER_KEY",
                                      "HTTP_PROXY",
                                      "http_proxy",
                                      "HTTPS_PROXY",
                                      "https_proxy",
                                      "NO_PROXY",
                                      "no_proxy"};

// The certificates of the whole run: the trusted CA, an unknown one, and what they issue.
struct Certificates {
  TestPki trusted;
  TestPki unknown{"Unknown CA"};
  IssuedCertificate server = trusted.issue(
      "server", forHosts({"localhost", "controller.test"}, {"127.0.0.1", "::1", "0.0.0.0"}));
  IssuedCertificate client = trusted.issue("client", forClient("node-1"));
};

class TlsDialTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { certificates = new Certificates; }
  static void TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
  }
  void SetUp() override {
    clearEnvironment();
    setenv("MESH_CONTROLLER_CA", certificates->trusted.caFile().c_str(), 1);
  }
  void TearDown() override { clearEnvironment(); }

  static void clearEnvironment() {
    for (const char* name : kVariables) unsetenv(name);
  }
  static void presentClientCertificate() {
    setenv("MESH_CONTROLLER_CERT", certificates->client.certFile.c_str(), 1);
    setenv("MESH_CONTROLLER_KEY", certificates->client.keyFile.c_str(), 1);
  }

  static Certificates* certificates;
};

Certificates* TlsDialTest::certificates = nullptr;

// A dial that must fail: the server the case sets up, the client's settings, and the error, in
// which "{port}" stands for the server's port.
struct FailureCase {
  std::string name;
  std::function<ControllerOptions(Certificates&)> server;
  std::function<void(Certificates&)> client;
  std::string error;
  controller_server::HandshakeMode mode = controller_server::HandshakeMode::upgrade;
};

class FailedTlsDial : public TlsDialTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailedTlsDial, FailsWithItsErrorBeforeTheUpgrade) {
  const FailureCase& c = GetParam();
  ControllerServer controller(c.server(*certificates));
  ASSERT_TRUE(controller.tlsReady());
  controller.setHandshakeMode(c.mode);
  if (c.client) c.client(*certificates);
  auto dialled =
      Conn::dial(fmt::format("wss://localhost:{}/ws", controller.port()),
                 DialOptions{c.mode == controller_server::HandshakeMode::silent ? 500ms : kWait});
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error().message(),
            fmt::format(fmt::runtime(c.error), fmt::arg("port", controller.port())));
  // Whatever the server got, it never saw the upgrade request: nothing went out in clear.
  while (auto server = controller.waitForConnection(1s)) {
    EXPECT_FALSE(server->upgraded());
    EXPECT_EQ(server->request().method, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedTlsDial,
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
        FailureCase{"HandshakeNeverCompletes",
                    [](Certificates& certs) { return serving(certs.server); }, nullptr,
                    "tls: handshake: i/o timeout (localhost:{port})",
                    controller_server::HandshakeMode::silent},
        FailureCase{"SystemStoreDoesNotKnowThePrivateCa",
                    [](Certificates& certs) { return serving(certs.server); },
                    [](Certificates&) { unsetenv("MESH_CONTROLLER_CA"); },
                    "tls: certificate verify failed: unable to get local issuer certificate "
                    "(localhost:{port})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TlsDialTest, ConnectProxyWithItsOwnCertificateIsRefused) {
  // The proxy hands the tunnel to a server of its own, with a certificate for the right name
  // from a CA the agent does not trust: a man in the middle.
  const auto forged = certificates->unknown.issue("forged", forHosts({"controller.test"}));
  ControllerServer impostor(serving(forged));
  ProxyFixture proxy(ProxyFixture::Protocol::httpConnect);
  proxy.mapTarget("controller.test:443", impostor.address());
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  auto dialled = Conn::dial("wss://controller.test/ws", DialOptions{kWait});
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error().message(),
            "tls: certificate verify failed: unable to get local issuer certificate "
            "(controller.test:443)");
  EXPECT_EQ(proxy.requestedTargets(), std::vector<std::string>{"controller.test:443"});
  auto server = impostor.waitForConnection(kWait);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->request().method, "");
}

// Settings of the client that are refused before anything is dialled; "{dir}" stands for the
// directory of the run's certificates.
struct SettingsCase {
  std::string name;
  std::function<void(Certificates&)> client;
  std::string error;
};

class RefusedTlsSettings : public TlsDialTest, public testing::WithParamInterface<SettingsCase> {};

TEST_P(RefusedTlsSettings, FailTheDialNamingTheFile) {
  GetParam().client(*certificates);
  auto dialled = Conn::dial("wss://localhost:1/ws", DialOptions{kWait});
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error().message(),
            fmt::format(fmt::runtime(GetParam().error),
                        fmt::arg("dir", certificates->trusted.directory())));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedTlsSettings,
    testing::Values(
        SettingsCase{"MissingCaFile",
                     [](Certificates& certs) {
                       setenv("MESH_CONTROLLER_CA",
                              (certs.trusted.directory() + "/none.pem").c_str(), 1);
                     },
                     "tls: controller CA {dir}/none.pem: no such file or directory"},
        SettingsCase{"CaFileWithoutCertificate",
                     [](Certificates& certs) {
                       setenv("MESH_CONTROLLER_CA", certs.client.keyFile.c_str(), 1);
                     },
                     "tls: controller CA {dir}/client.key: no PEM certificate in it"},
        SettingsCase{"KeyReadableByOthers",
                     [](Certificates& certs) {
                       const auto cert = certs.trusted.issue("open", CertificateProfile{});
                       chmod(cert.keyFile.c_str(), 0644);
                       setenv("MESH_CONTROLLER_CERT", cert.certFile.c_str(), 1);
                       setenv("MESH_CONTROLLER_KEY", cert.keyFile.c_str(), 1);
                     },
                     "tls: client key {dir}/open.key: group or others can access it (mode 0644); "
                     "chmod 600 it"},
        SettingsCase{"KeyOfAnotherCertificate",
                     [](Certificates& certs) {
                       setenv("MESH_CONTROLLER_CERT", certs.client.certFile.c_str(), 1);
                       setenv("MESH_CONTROLLER_KEY", certs.server.keyFile.c_str(), 1);
                     },
                     "tls: client key {dir}/server.key does not belong to the certificate "
                     "{dir}/client.pem"},
        SettingsCase{"CertificateWithoutKey",
                     [](Certificates& certs) {
                       setenv("MESH_CONTROLLER_CERT", certs.client.certFile.c_str(), 1);
                     },
                     "tls: MESH_CONTROLLER_CERT is set without MESH_CONTROLLER_KEY"}),
    [](const auto& info) { return info.param.name; });

// Dials that must work: the host as written in the URL, checked against the certificate.
struct SuccessCase {
  std::string name;
  std::string address;  // where the fixture listens
  std::string host;     // as written in the URL
};

class WorkingTlsDial : public TlsDialTest, public testing::WithParamInterface<SuccessCase> {};

TEST_P(WorkingTlsDial, VerifiesAndCarriesMessages) {
  ControllerOptions options = serving(certificates->server);
  options.address = GetParam().address;
  ControllerServer controller(options);
  const std::string url = fmt::format("wss://{}:{}/ws", GetParam().host, controller.port());
  auto dialled = Conn::dial(url, DialOptions{kWait});
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  auto server = controller.waitForConnection(kWait);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->request().header("Host"),
            fmt::format("{}:{}", GetParam().host, controller.port()));
  EXPECT_EQ(server->clientCertificateName(), "");
  fixtures::exchangeMessages(**dialled, *server, kWait);
}

INSTANTIATE_TEST_SUITE_P(Table, WorkingTlsDial,
                         testing::Values(SuccessCase{"Name", "127.0.0.1", "localhost"},
                                         SuccessCase{"IpAddress", "127.0.0.1", "127.0.0.1"},
                                         SuccessCase{"Ipv6Address", "::1", "[::1]"}),
                         [](const auto& info) { return info.param.name; });

class WssThroughProxy : public TlsDialTest,
                        public testing::WithParamInterface<ProxyFixture::Protocol> {};

TEST_P(WssThroughProxy, TlsRunsEndToEndInsideTheTunnel) {
  ControllerServer controller(serving(certificates->server));
  ProxyFixture proxy(GetParam());
  proxy.mapTarget("controller.test:443", controller.address());
  ProxyFixture plainProxy(GetParam());
  plainProxy.setRefuse(true);
  setenv("https_proxy", proxy.url().c_str(), 1);
  setenv("HTTP_PROXY", plainProxy.url().c_str(), 1);  // for ws:// only
  auto dialled = Conn::dial("wss://controller.test/ws", DialOptions{kWait});
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  auto server = controller.waitForConnection(kWait);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->request().header("Host"), "controller.test");
  EXPECT_EQ(proxy.requestedTargets(), std::vector<std::string>{"controller.test:443"});
  EXPECT_TRUE(plainProxy.requestedTargets().empty());
  // The route check sees the proxy's end of the connection.
  EXPECT_EQ((*dialled)->remoteAddress(), "127.0.0.1");
  fixtures::exchangeMessages(**dialled, *server, kWait);
}

TEST_P(WssThroughProxy, NoProxyExclusionGoesDirect) {
  ControllerServer controller(serving(certificates->server));
  ProxyFixture proxy(GetParam());
  proxy.setRefuse(true);
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  setenv("NO_PROXY", "0.0.0.0", 1);
  auto dialled =
      Conn::dial(fmt::format("wss://0.0.0.0:{}/ws", controller.port()), DialOptions{kWait});
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  EXPECT_TRUE(proxy.requestedTargets().empty());
}

INSTANTIATE_TEST_SUITE_P(Proxies, WssThroughProxy,
                         testing::Values(ProxyFixture::Protocol::httpConnect,
                                         ProxyFixture::Protocol::socks5),
                         [](const auto& info) {
                           return info.param == ProxyFixture::Protocol::httpConnect ? "HttpConnect"
                                                                                    : "Socks5";
                         });

TEST_F(TlsDialTest, MutualTlsShowsTheClientCertificate) {
  ControllerServer controller(serving(certificates->server, certificates->trusted.caFile()));
  presentClientCertificate();
  auto dialled =
      Conn::dial(fmt::format("wss://localhost:{}/ws", controller.port()), DialOptions{kWait});
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  auto server = controller.waitForConnection(kWait);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->clientCertificateName(), "node-1");
  fixtures::exchangeMessages(**dialled, *server, kWait);
}

TEST_F(TlsDialTest, RenewedClientCertificateIsUsedAtTheNextDial) {
  ControllerServer controller(serving(certificates->server, certificates->trusted.caFile()));
  const auto first = certificates->trusted.issue("renewed", forClient("node-1"));
  setenv("MESH_CONTROLLER_CERT", first.certFile.c_str(), 1);
  setenv("MESH_CONTROLLER_KEY", first.keyFile.c_str(), 1);
  const std::string url = fmt::format("wss://localhost:{}/ws", controller.port());
  for (const std::string name : {"node-1", "node-1 renewed"}) {
    certificates->trusted.issue("renewed", forClient(name));  // same files, new contents
    auto dialled = Conn::dial(url, DialOptions{kWait});
    ASSERT_TRUE(dialled.ok()) << dialled.error().message();
    auto server = controller.waitForConnection(kWait);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->clientCertificateName(), name);
  }
}

}  // namespace
}  // namespace mesh::websocket
