/*
 * Makes throwaway certificates with OpenSSL in a temporary directory that lives as long as its
 * TestPki. The constructor creates the CA key and self-signed certificate; issue() and
 * selfSigned() then share one path that makes a key, builds and signs a certificate and writes
 * both as PEM, differing only in the signer passed. The CA's key stays in memory, while its
 * certificate is written for clients to load. Returned paths stop working once the TestPki is
 * destroyed.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace mesh::testsupport {

namespace {

// Test code: a failure to make a certificate is a broken test machine, reported loudly.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  require(key != nullptr, "key generation");
  return key;
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The certificate's
// public key must already be set, because the "hash" key identifier is computed from it.
// X509_add_ext stores a copy, hence the free afterwards.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A null issuer and issuer key make the certificate self-signed, with its own name as issuer and
// `key` as signing key. The caller owns the result and frees it.
X509* makeCertificate(const CertificateProfile& profile, EVP_PKEY* key, X509* issuer,
                      EVP_PKEY* issuerKey, bool isCa) {
  static long serial = 1;
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  // The counter separates certificates within a process and the PID separates processes: the first
  // one made by PID 4321 gets 4321001.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++ + static_cast<long>(getpid()) * 1000);
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(profile.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(profile.notAfter.count()));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1,
                             -1, 0);
  // Copies the name, so for a self-signed certificate the common name has to be added before this.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert;
  addExtension(cert, signer, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (isCa) addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  std::string alternatives;
  auto addName = [&](std::string_view kind, const std::string& value) {
    if (!alternatives.empty()) alternatives.append(",");
    alternatives.append(kind).append(value);
  };
  for (const auto& dns : profile.dnsNames) addName("DNS:", dns);
  for (const auto& ip : profile.ips) addName("IP:", ip);
  if (!alternatives.empty()) addExtension(cert, signer, NID_subject_alt_name, alternatives);
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's size, or 0 on failure.
  require(X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

void writeCertificate(const std::string& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  require(file != nullptr, "writing a certificate");
  PEM_write_X509(file, cert);
  std::fclose(file);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  // The umask applies only when a file is created; an existing file would keep its old mode, so it
  // is removed first. With 077 masked, fopen's 0666 becomes 0600.
  std::filesystem::remove(path);
  const mode_t old = umask(077);
  FILE* file = std::fopen(path.c_str(), "w");
  // The umask belongs to the whole process, so it is restored before the check below can throw.
  umask(old);
  require(file != nullptr, "writing a key");
  PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
}

}  // namespace

struct TestPki::Impl {
  EVP_PKEY* caKey = nullptr;
  X509* caCert = nullptr;
};

TestPki::TestPki(std::string caName) : impl_(new Impl) {
  // A writable array, since mkdtemp replaces the X's in place with the name it chose.
  char pattern[] = "/tmp/mesh-pki-XXXXXX";
  require(mkdtemp(pattern) != nullptr, "temporary directory");
  directory_ = pattern;
  impl_->caKey = newKey();
  CertificateProfile profile;
  profile.commonName = std::move(caName);
  impl_->caCert = makeCertificate(profile, impl_->caKey, nullptr, nullptr, true);
  // caFile() is built from directory_, which must be set by now.
  writeCertificate(caFile(), impl_->caCert);
}

TestPki::~TestPki() {
  X509_free(impl_->caCert);
  EVP_PKEY_free(impl_->caKey);
  delete impl_;
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(directory_, ignored);
}

namespace {

// A new key and its certificate, signed by `signer` (its own key when null), written to
// DIRECTORY/NAME.pem and NAME.key.
IssuedCertificate writeIssued(const std::string& directory, const std::string& name,
                              const CertificateProfile& profile, X509* signerCert,
                              EVP_PKEY* signerKey) {
  EVP_PKEY* key = newKey();
  X509* cert = makeCertificate(profile, key, signerCert, signerKey, false);
  IssuedCertificate issued{directory + "/" + name + ".pem", directory + "/" + name + ".key"};
  writeCertificate(issued.certFile, cert);
  writeKey(issued.keyFile, key);
  // The certificate holds its own reference to the public key, so the two can be freed
  // independently.
  X509_free(cert);
  EVP_PKEY_free(key);
  return issued;
}

}  // namespace

// Reusing a name overwrites the earlier pair of files.
IssuedCertificate TestPki::issue(const std::string& name, const CertificateProfile& profile) {
  return writeIssued(directory_, name, profile, impl_->caCert, impl_->caKey);
}

// Null signers select self-signing, so the result does not chain to caFile().
IssuedCertificate TestPki::selfSigned(const std::string& name, const CertificateProfile& profile) {
  return writeIssued(directory_, name, profile, nullptr, nullptr);
}

}  // namespace mesh::testsupport
