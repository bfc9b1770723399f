// wss:// dials against the controller fixture serving TLS with certificates made for this run:
// the dials that must fail, each with its exact error and without the upgrade request ever
// reaching the server, and the dials that must work (names, addresses, IPv6, proxies, client
// certificates, files renewed between dials).
#include "websocket/websocket.h"

#include "controller_server/controller_server.h"
#include "fixtures/proxy_fixture.h"
#include "fixtures/round_trip.h"
#include "support/test_pki.h"
#include "support/tls_failure_cases.h"
#include "support/tls_serving.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace mesh::websocket {
namespace {

using namespace std::chrono_literals;
using controller_server::ControllerOptions;
using controller_server::ControllerServer;
using fixtures::ProxyFixture;
using testsupport::CertificateProfile;
using testsupport::forClient;
using testsupport::forHosts;
using testsupport::serving;

// Bounds a dial and the wait for the server's side of it; a test that passes normally ends long
// before.
constexpr auto kWait = 10s;

// Cleared around each test, so that proxy or certificate settings of the shell that runs the tests
// cannot redirect a dial or change whom it trusts.
constexpr const char* kVariables[] = {"MESH_CONTROLLER_CA",
                                      "MESH_CONTROLLER_CERT",
                                      "MESH_CONTROLLER_KEY",
                                      "HTTP_PROXY",
                                      "http_proxy",
                                      "HTTPS_PROXY",
                                      "https_proxy",
                                      "NO_PROXY",
                                      "no_proxy"};

using Certificates = testsupport::TlsCertificates;

// Shares one set of certificates across a suite and gives each test a clean environment. The
// environment belongs to the whole process, so these tests must not run in parallel threads. Each
// derived fixture is a suite of its own to gtest and makes its own certificates.
class TlsDialTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { certificates = new Certificates("node-1"); }
  static void TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
  }
  void SetUp() override {
    clearEnvironment();
    // The default for a test is to trust the run's CA and to have no proxy and no client
    // certificate; a test changes the environment from there, before it dials.
    setenv("MESH_CONTROLLER_CA", certificates->trusted.caFile().c_str(), 1);
  }
  void TearDown() override { clearEnvironment(); }

  static void clearEnvironment() {
    for (const char* name : kVariables) unsetenv(name);
  }
  // Left out of SetUp, so that a server asking for a client certificate gets one only in the tests
  // that call this.
  static void presentClientCertificate() {
    setenv("MESH_CONTROLLER_CERT", certificates->client.certFile.c_str(), 1);
    setenv("MESH_CONTROLLER_KEY", certificates->client.keyFile.c_str(), 1);
  }

  static Certificates* certificates;
};

Certificates* TlsDialTest::certificates = nullptr;

// A dial that must fail: a shared case, and the client's settings where the case has its own.
struct FailureCase : testsupport::TlsFailureCase {
  // Runs after SetUp, so it can undo the default settings; empty when those settings serve the
  // case.
  std::function<void(Certificates&)> client;
};
// gtest shows a case by its name, in listings and failures, rather than by its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedTlsDial : public TlsDialTest, public testing::WithParamInterface<FailureCase> {};

// Starts a server as the case describes, adjusts the client's environment, dials, and compares the
// whole error text. The server is then asked about the connections it got, since a correct error
// alone would not show that the upgrade request was held back.
TEST_P(FailedTlsDial, FailsWithItsErrorBeforeTheUpgrade) {
  const FailureCase& c = GetParam();
  ControllerServer controller(c.server(*certificates));
  ASSERT_TRUE(controller.tlsReady());
  controller.setHandshakeMode(c.mode);
  if (c.client) c.client(*certificates);
  // A silent server gets 500 ms instead of 10 s, so that a dial which can end only at its time
  // limit does not hold up the run.
  auto dialled =
      Conn::dial(fmt::format("wss://localhost:{}/ws", controller.port()),
                 DialOptions{c.mode == controller_server::HandshakeMode::silent ? 500ms : kWait});
  ASSERT_FALSE(dialled.ok());
  // The port is known only once the server runs, so the expected text carries a {port} field: with
  // port 4443, "(localhost:{port})" becomes "(localhost:4443)". fmt::runtime is needed because the
  // format is not a compile-time constant.
  EXPECT_EQ(dialled.error().message(),
            fmt::format(fmt::runtime(c.error), fmt::arg("port", controller.port())));
  // Whatever the server got, it never saw the upgrade request: nothing went out in clear.
  while (auto server = controller.waitForConnection(1s)) {
    // The loop demands no connection: a case where the server reports none passes here too, but
    // each one it does report must be without a request.
    EXPECT_FALSE(server->upgraded());
    EXPECT_EQ(server->request().method, "");
  }
}

// The shared failures, then this table's own: without MESH_CONTROLLER_CA the dial trusts the
// system's store, which does not know the run's CA.
std::vector<FailureCase> failureCases() {
  // gtest asks for the parameters when it registers the tests, before SetUpTestSuite has made any
  // certificate. That is why a case holds functions that take the certificates, not file paths.
  std::vector<FailureCase> cases;
  for (const auto& shared : testsupport::tlsFailureCases()) cases.push_back({shared, nullptr});
  // The inner braces fill the shared base and the last element is this table's client function.
  // The handshake mode is not given and keeps its default.
  cases.push_back({{"SystemStoreDoesNotKnowThePrivateCa",
                    [](Certificates& certs) { return serving(certs.server); },
                    "tls: certificate verify failed: unable to get local issuer certificate "
                    "(localhost:{port})"},
                   [](Certificates&) { unsetenv("MESH_CONTROLLER_CA"); }});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, FailedTlsDial, testing::ValuesIn(failureCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(TlsDialTest, ConnectProxyWithItsOwnCertificateIsRefused) {
  // The proxy hands the tunnel to a server of its own, with a certificate for the right name
  // from a CA the agent does not trust: a man in the middle.
  const auto forged = certificates->unknown.issue("forged", forHosts({"controller.test"}));
  ControllerServer impostor(serving(forged));
  ProxyFixture proxy(ProxyFixture::Protocol::httpConnect);
  // The proxy leads the name to the impostor, so controller.test needs no DNS entry on the machine
  // that runs the test.
  proxy.mapTarget("controller.test:443", impostor.address());
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  auto dialled = Conn::dial("wss://controller.test/ws", DialOptions{kWait});
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error().message(),
            "tls: certificate verify failed: unable to get local issuer certificate "
            "(controller.test:443)");
  // The proxy is asked for the host name, not for a resolved address, and for 443 because the URL
  // gives no port.
  EXPECT_EQ(proxy.requestedTargets(), std::vector<std::string>{"controller.test:443"});
  // The impostor must have been reached, otherwise the empty request below would prove nothing
  // about the refused certificate.
  auto server = impostor.waitForConnection(kWait);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->request().method, "");
}

// Settings of the client that are refused before anything is dialled; "{dir}" stands for the
// directory of the run's certificates.
struct SettingsCase {
  std::string name;
  // Puts the faulty settings into the environment, on top of the valid CA from SetUp.
  std::function<void(Certificates&)> client;
  std::string error;
};
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class RefusedTlsSettings : public TlsDialTest, public testing::WithParamInterface<SettingsCase> {};

TEST_P(RefusedTlsSettings, FailTheDialNamingTheFile) {
  GetParam().client(*certificates);
  // No fixture listens on port 1. Had the dial gone on to connect, the error would speak of the
  // connection and not of the file, so the exact text also shows that the settings are checked
  // first.
  auto dialled = Conn::dial("wss://localhost:1/ws", DialOptions{kWait});
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error().message(),
            fmt::format(fmt::runtime(GetParam().error),
                        fmt::arg("dir", certificates->trusted.directory())));
}

// Each case breaks one setting and leaves the others valid, so that the expected message can come
// from one check only.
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
                       // The key file exists and is PEM text, but has no certificate block, so it
                       // gets past the reading and fails where the added certificates are counted.
                       setenv("MESH_CONTROLLER_CA", certs.client.keyFile.c_str(), 1);
                     },
                     "tls: controller CA {dir}/client.key: no PEM certificate in it"},
        SettingsCase{"KeyReadableByOthers",
                     [](Certificates& certs) {
                       // Issues a pair of its own, because loosening the mode of the shared client
                       // key would break the later tests that present it.
                       const auto cert = certs.trusted.issue("open", CertificateProfile{});
                       // The check masks the mode with the group and other bits: 0644 & 0077 is
                       // 0044, not zero, so the key is refused before it is parsed.
                       chmod(cert.keyFile.c_str(), 0644);
                       setenv("MESH_CONTROLLER_CERT", cert.certFile.c_str(), 1);
                       setenv("MESH_CONTROLLER_KEY", cert.keyFile.c_str(), 1);
                     },
                     "tls: client key {dir}/open.key: group or others can access it (mode 0644); "
                     "chmod 600 it"},
        SettingsCase{"KeyOfAnotherCertificate",
                     [](Certificates& certs) {
                       // Both files are valid and the key's mode is accepted; they fail only as a
                       // pair, when the key is compared with the certificate loaded before it.
                       setenv("MESH_CONTROLLER_CERT", certs.client.certFile.c_str(), 1);
                       setenv("MESH_CONTROLLER_KEY", certs.server.keyFile.c_str(), 1);
                     },
                     "tls: client key {dir}/server.key does not belong to the certificate "
                     "{dir}/client.pem"},
        SettingsCase{"CertificateWithoutKey",
                     [](Certificates& certs) {
                       // The missing half is noticed before any file is opened, which is why this
                       // message names the variables and no path.
                       setenv("MESH_CONTROLLER_CERT", certs.client.certFile.c_str(), 1);
                     },
                     "tls: MESH_CONTROLLER_CERT is set without MESH_CONTROLLER_KEY"}),
    [](const auto& info) { return info.param.name; });

// Dials that must work: the host as written in the URL, checked against the certificate.
struct SuccessCase {
  std::string name;
  std::string address;  // where the fixture listens
  // An IPv6 address needs its brackets here, to keep its colons apart from the port, while the
  // listening address above is written without them.
  std::string host;     // as written in the URL
};
void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class WorkingTlsDial : public TlsDialTest, public testing::WithParamInterface<SuccessCase> {};

// Dials the same server certificate by name, by IPv4 and by IPv6 address, so it must be valid for
// all three; then messages are exchanged over the connection.
TEST_P(WorkingTlsDial, VerifiesAndCarriesMessages) {
  ControllerOptions options = serving(certificates->server);
  options.address = GetParam().address;
  ControllerServer controller(options);
  const std::string url = fmt::format("wss://{}:{}/ws", GetParam().host, controller.port());
  auto dialled = Conn::dial(url, DialOptions{kWait});
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  auto server = controller.waitForConnection(kWait);
  ASSERT_NE(server, nullptr);
  // The port stays in the header because it is not 443, and the brackets stay too: "[::1]:4443"
  // for port 4443.
  EXPECT_EQ(server->request().header("Host"),
            fmt::format("{}:{}", GetParam().host, controller.port()));
  // No client certificate is configured, so the server must see an empty name.
  EXPECT_EQ(server->clientCertificateName(), "");
  fixtures::exchangeMessages(**dialled, *server, kWait);
}

INSTANTIATE_TEST_SUITE_P(Table, WorkingTlsDial,
                         testing::Values(SuccessCase{"Name", "127.0.0.1", "localhost"},
                                         SuccessCase{"IpAddress", "127.0.0.1", "127.0.0.1"},
                                         SuccessCase{"Ipv6Address", "::1", "[::1]"}),
                         [](const auto& info) { return info.param.name; });

// Runs each test once for an HTTP CONNECT proxy and once for a SOCKS5 proxy.
class WssThroughProxy : public TlsDialTest,
                        public testing::WithParamInterface<ProxyFixture::Protocol> {};

TEST_P(WssThroughProxy, TlsRunsEndToEndInsideTheTunnel) {
  ControllerServer controller(serving(certificates->server));
  ProxyFixture proxy(GetParam());
  proxy.mapTarget("controller.test:443", controller.address());
  ProxyFixture plainProxy(GetParam());
  plainProxy.setRefuse(true);
  // The lower-case name is used here and the upper-case one in the other proxy tests, so both
  // spellings are covered.
  setenv("https_proxy", proxy.url().c_str(), 1);
  setenv("HTTP_PROXY", plainProxy.url().c_str(), 1);  // for ws:// only
  auto dialled = Conn::dial("wss://controller.test/ws", DialOptions{kWait});
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  auto server = controller.waitForConnection(kWait);
  ASSERT_NE(server, nullptr);
  // Unlike a dial to a fixture's own port, this one uses the default 443, and the header leaves
  // the port out.
  EXPECT_EQ(server->request().header("Host"), "controller.test");
  EXPECT_EQ(proxy.requestedTargets(), std::vector<std::string>{"controller.test:443"});
  EXPECT_TRUE(plainProxy.requestedTargets().empty());
  // The route check sees the proxy's end of the connection.
  EXPECT_EQ((*dialled)->remoteAddress(), "127.0.0.1");
  fixtures::exchangeMessages(**dialled, *server, kWait);
}

// The proxy refuses what it is asked, so the dial can succeed only by going around it; the empty
// list of targets then shows that it was not even tried.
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
                         [](const auto& info) { return testing::PrintToString(info.param); });

TEST_F(TlsDialTest, MutualTlsShowsTheClientCertificate) {
  // The second argument gives the server a CA for client certificates, the same one that issued
  // the client's.
  ControllerServer controller(serving(certificates->server, certificates->trusted.caFile()));
  presentClientCertificate();
  auto dialled =
      Conn::dial(fmt::format("wss://localhost:{}/ws", controller.port()), DialOptions{kWait});
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  auto server = controller.waitForConnection(kWait);
  ASSERT_NE(server, nullptr);
  // The name is the one SetUpTestSuite gave to the certificates.
  EXPECT_EQ(server->clientCertificateName(), "node-1");
  fixtures::exchangeMessages(**dialled, *server, kWait);
}

TEST_F(TlsDialTest, RenewedClientCertificateIsUsedAtTheNextDial) {
  ControllerServer controller(serving(certificates->server, certificates->trusted.caFile()));
  // This first issue supplies the paths for the environment, which is set once and not touched in
  // the loop. A new name at the server can therefore come only from reading the files again.
  const auto first = certificates->trusted.issue("renewed", forClient("node-1"));
  setenv("MESH_CONTROLLER_CERT", first.certFile.c_str(), 1);
  setenv("MESH_CONTROLLER_KEY", first.keyFile.c_str(), 1);
  const std::string url = fmt::format("wss://localhost:{}/ws", controller.port());
  // The first round shows the starting name and the second the changed one; with a single dial, a
  // context kept from an earlier dial would go unnoticed.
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
