// The TLS failures that both the in-process dial and the real agent must report, each with its
// exact error: the certificates of a test run, and for each case the server the fixture plays.
// The dial tests check the error `Conn::dial` returns; the agent's tests check it after "Failed
// to start client: failed to connect to controller: ". Both check that nothing went out in clear.
// A case that sets the client up its own way (its CA, its key) stays in its layer's table, whose
// struct adds the client's settings to this one.
//
//   std::vector<LayerCase> cases;
//   for (const auto& shared : tlsFailureCases()) cases.push_back({shared, /*layer's extras*/});
#pragma once

#include "controller_server/controller_server.h"
#include "support/test_pki.h"

#include <functional>
#include <string>
#include <vector>

namespace mesh::testsupport {

// The certificates of the whole run: the trusted CA, an unknown one, and what they issue. The
// server's certificate names every address a test listens on ("0.0.0.0" for the dial past the
// proxy, 192.0.2.10 for the agent's); the client's carries the name the server must see.
struct TlsCertificates {
  explicit TlsCertificates(const std::string& clientName);

  TestPki trusted;
  TestPki unknown{"Unknown CA"};
  IssuedCertificate server;
  IssuedCertificate client;
};

// A connection that must fail: the server the case sets up and the error, in which "{port}"
// stands for the server's port.
struct TlsFailureCase {
  std::string name;
  std::function<controller_server::ControllerOptions(TlsCertificates&)> server;
  std::string error;
  controller_server::HandshakeMode mode = controller_server::HandshakeMode::upgrade;
};

// The failures of the server's side that every layer meets alike, in table order.
std::vector<TlsFailureCase> tlsFailureCases();

}  // namespace mesh::testsupport
