// Certificates for the TLS tests, made afresh in a temporary directory for each test run with
// OpenSSL's library (no private key is ever committed): a CA and the certificates it issues, or
// self-signed ones, each with the names and validity a case needs. Key files are 0600.
//
//   TestPki pki;                                              // "Mesh Test CA"
//   auto server = pki.issue("server", forHosts({"controller.test"}, {"127.0.0.1"}));
//   tls.certFile = server.certFile; tls.keyFile = server.keyFile;
//   environment "MESH_CONTROLLER_CA=" + pki.caFile()
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace mesh::testsupport {

struct CertificateProfile {
  std::string commonName = "mesh test";
  std::vector<std::string> dnsNames;
  std::vector<std::string> ips;
  // Validity, from now; negative offsets lie in the past.
  std::chrono::seconds notBefore = std::chrono::hours(-1);
  std::chrono::seconds notAfter = std::chrono::hours(24);
};

// Profiles for the common cases (designated initializers that leave fields out trip -Wextra).
inline CertificateProfile forHosts(std::vector<std::string> dnsNames,
                                   std::vector<std::string> ips = {}) {
  CertificateProfile profile;
  profile.dnsNames = std::move(dnsNames);
  profile.ips = std::move(ips);
  return profile;
}
inline CertificateProfile forClient(std::string commonName) {
  CertificateProfile profile;
  profile.commonName = std::move(commonName);
  return profile;
}
inline CertificateProfile validBetween(CertificateProfile profile, std::chrono::seconds notBefore,
                                       std::chrono::seconds notAfter) {
  profile.notBefore = notBefore;
  profile.notAfter = notAfter;
  return profile;
}

struct IssuedCertificate {
  std::string certFile;
  std::string keyFile;
};

class TestPki {
 public:
  // A new CA with this common name, in a new temporary directory.
  explicit TestPki(std::string caName = "Mesh Test CA");
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& directory() const { return directory_; }
  // The CA's certificate (PEM), as MESH_CONTROLLER_CA or a server's client CA takes it.
  std::string caFile() const { return directory_ + "/ca.pem"; }

  // A certificate signed by the CA, written to NAME.pem and NAME.key (replacing earlier ones).
  IssuedCertificate issue(const std::string& name, const CertificateProfile& profile);
  // A certificate signed by its own key.
  IssuedCertificate selfSigned(const std::string& name, const CertificateProfile& profile);

 private:
  struct Impl;
  std::string directory_;
  Impl* impl_;
};

}  // namespace mesh::testsupport
