// The controller fixture's settings for serving TLS with a certificate of the test CA, shared by
// the TLS dial tests in process and with the real agent.
#pragma once

#include "controller_server/controller_server.h"
#include "support/test_pki.h"

#include <string>

namespace mesh::testsupport {

// Serving TLS with this certificate; with a client CA it demands client certificates, with a
// highest version it plays an old server.
inline controller_server::ControllerOptions serving(const IssuedCertificate& cert,
                                                    const std::string& clientCa = "",
                                                    int maxVersion = 0) {
  controller_server::TlsServerOptions tls;
  tls.certFile = cert.certFile;
  tls.keyFile = cert.keyFile;
  tls.clientCaFile = clientCa;
  tls.maxVersion = maxVersion;
  controller_server::ControllerOptions options;
  options.tls = tls;
  return options;
}

// Serving TLS with a certificate the CA issues for this profile.
inline controller_server::ControllerOptions servingIssued(TestPki& ca,
                                                          const CertificateProfile& profile) {
  return serving(ca.issue("case", profile));
}

}  // namespace mesh::testsupport
