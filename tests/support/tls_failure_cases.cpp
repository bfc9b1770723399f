/*
 * Builds the table of server set-ups that make a TLS connection fail, each paired with the exact
 * error expected. A case holds a function rather than finished options, so its certificate is
 * issued only when a test calls it with the run's certificates. The certificate cases vary one
 * property at a time and keep the rest valid, which ties each error to a single cause. The later
 * cases leave the certificate alone and change what the server speaks or demands.
 */
#include "support/tls_failure_cases.h"

#include "support/tls_serving.h"

#include <openssl/ssl.h>

namespace mesh::testsupport {

using namespace std::chrono_literals;
using controller_server::ControllerOptions;
using controller_server::HandshakeMode;

// Members initialise in declaration order, so `trusted` must stay declared before `server` and
// `client`, which it issues here.
TlsCertificates::TlsCertificates(const std::string& clientName)
    : server(trusted.issue("server", forHosts({"localhost", "controller.test"},
                                              {"127.0.0.1", "::1", "0.0.0.0", "192.0.2.10"}))),
      client(trusted.issue("client", forClient(clientName))) {}

std::vector<TlsFailureCase> tlsFailureCases() {
  return {
      {"UnknownCa",
       [](TlsCertificates& certs) {
         // The host name is right, so only the issuer can be at fault.
         return serving(certs.unknown.issue("case", forHosts({"localhost"})));
       },
       "tls: certificate verify failed: unable to get local issuer certificate "
       "(localhost:{port})"},
      {"WrongHostName",
       [](TlsCertificates& certs) {
         // Issued by the trusted CA, so the chain verifies and the name check is what fails.
         return servingIssued(certs.trusted, forHosts({"other.example"}));
       },
       "tls: certificate is valid for other.example, not localhost"},
      {"Expired",
       [](TlsCertificates& certs) {
         // The window closed 24 hours ago, a margin wide enough that small clock differences don't
         // matter.
         return servingIssued(certs.trusted, validBetween(forHosts({"localhost"}), -48h, -24h));
       },
       "tls: certificate verify failed: certificate has expired (localhost:{port})"},
      {"NotYetValid",
       [](TlsCertificates& certs) {
         return servingIssued(certs.trusted, validBetween(forHosts({"localhost"}), 24h, 48h));
       },
       "tls: certificate verify failed: certificate is not yet valid (localhost:{port})"},
      {"SelfSignedLeaf",
       [](TlsCertificates& certs) {
         return serving(certs.trusted.selfSigned("case", forHosts({"localhost"})));
       },
       "tls: certificate verify failed: self-signed certificate (localhost:{port})"},
      {"PlainWebSocketServer", [](TlsCertificates&) { return ControllerOptions{}; },
       "tls: handshake: the server speaks plain HTTP (localhost:{port})"},
      {"ClientCertificateDemandedButNoneSet",
       [](TlsCertificates& certs) { return serving(certs.server, certs.trusted.caFile()); },
       "tls: handshake: the server requires a client certificate "
       "(MESH_CONTROLLER_CERT, MESH_CONTROLLER_KEY) (localhost:{port})"},
      {"ServerOlderThanTls12",
       [](TlsCertificates& certs) { return serving(certs.server, "", TLS1_1_VERSION); },
       "tls: handshake: the server offers no TLS version from 1.2 on (localhost:{port})"},
      // TCP accepted, nothing ever answered: the client's own dial limit ends the wait.
      {"HandshakeNeverCompletes", [](TlsCertificates& certs) { return serving(certs.server); },
       "tls: handshake: i/o timeout (localhost:{port})", HandshakeMode::silent},
  };
}

}  // namespace mesh::testsupport
