#include "websocket/tls_context.h"

#include "errors/errno_text.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

namespace mesh::websocket {

namespace ssl = boost::asio::ssl;

namespace {

// The reason of OpenSSL's latest queued error, emptying the queue ("no start line").
std::string openSslReason() {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  const char* reason = last == 0 ? nullptr : ERR_reason_error_string(last);
  return reason == nullptr ? "not understood" : lowercaseFirstLetter(reason);
}

struct FileText {
  std::string text;
  struct stat status {};
};

// The whole file, with the status of the file actually read (not of a name replaced meanwhile).
Result<FileText> readFile(std::string_view what, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("tls: {} {}: {}", what, path, lowercaseErrnoText(errno));
  FileText file;
  Status outcome = success();
  if (fstat(fd, &file.status) != 0) {
    outcome = errorf("tls: {} {}: {}", what, path, lowercaseErrnoText(errno));
  }
  char buffer[4096];
  while (outcome.ok()) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      outcome = errorf("tls: {} {}: {}", what, path, lowercaseErrnoText(errno));
      break;
    }
    file.text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!outcome.ok()) return outcome.error();
  return file;
}

// The key must be closed to everyone but its owner, and owned by root or by the user the agent
// runs as: anyone else could read or replace the key that proves this node to the controller.
Status checkKeyFile(const std::string& path, const struct stat& status) {
  if (status.st_uid != 0 && status.st_uid != geteuid()) {
    return errorf("tls: client key {}: owned by uid {}, not by root", path, status.st_uid);
  }
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return errorf("tls: client key {}: group or others can access it (mode {:04o}); chmod 600 it",
                  path, status.st_mode & 07777);
  }
  return success();
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

Status trustOnly(ssl::context& context, const std::string& path) {
  MESH_ASSIGN_OR_RETURN(const FileText file, readFile("controller CA", path));
  Bio bio = memoryBio(file.text);
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  int added = 0;
  while (X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  if (added == 0) return errorf("tls: controller CA {}: no PEM certificate in it", path);
  return success();
}

// What Asio's failed call reports: OpenSSL's reason, taken from the queue by Asio itself.
std::string reasonOf(const boost::system::error_code& error) {
  return lowercaseFirstLetter(error.message());
}

bool isKeyMismatch(const boost::system::error_code& error) {
  const auto code = static_cast<unsigned long>(static_cast<unsigned>(error.value()));
  return ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
}

Status presentClientCertificate(ssl::context& context, const TlsFiles& files) {
  MESH_ASSIGN_OR_RETURN(const FileText cert, readFile("client certificate", files.cert));
  MESH_ASSIGN_OR_RETURN(FileText key, readFile("client key", files.key));
  const std::string mismatch = fmt::format(
      "tls: client key {} does not belong to the certificate {}", files.key, files.cert);
  Status outcome = checkKeyFile(files.key, key.status);
  boost::system::error_code error;
  if (outcome.ok()) {
    context.use_certificate_chain(boost::asio::buffer(cert.text), error);
    if (error) {
      outcome = errorf("tls: client certificate {}: not a PEM certificate: {}", files.cert,
                       reasonOf(error));
    }
  }
  if (outcome.ok()) {
    context.use_private_key(boost::asio::buffer(key.text), ssl::context::pem, error);
    if (error) {
      outcome = isKeyMismatch(error) ? Error(mismatch)
                                     : errorf("tls: client key {}: not a PEM private key: {}",
                                              files.key, reasonOf(error));
    }
  }
  if (outcome.ok() && SSL_CTX_check_private_key(context.native_handle()) != 1) {
    outcome = Error(mismatch);
  }
  ERR_clear_error();
  OPENSSL_cleanse(key.text.data(), key.text.size());
  return outcome;
}

Result<ssl::context> makeContext(const TlsFiles& files) {
  if (files.cert.empty() != files.key.empty()) {
    return Error(files.cert.empty()
                     ? "tls: MESH_CONTROLLER_KEY is set without MESH_CONTROLLER_CERT"
                     : "tls: MESH_CONTROLLER_CERT is set without MESH_CONTROLLER_KEY");
  }
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return errorf("tls: cannot require TLS 1.2: {}", openSslReason());
  }
  context.set_verify_mode(ssl::verify_peer);
  if (files.ca.empty()) {
    // The system's store, where SSL_CERT_FILE and SSL_CERT_DIR may point elsewhere.
    if (SSL_CTX_set_default_verify_paths(native) != 1) {
      return errorf("tls: the system's trust store: {}", openSslReason());
    }
  } else {
    MESH_TRY(trustOnly(context, files.ca));
  }
  if (!files.cert.empty()) MESH_TRY(presentClientCertificate(context, files));
  return context;
}

}  // namespace

Result<ssl::context> makeTlsContext(const TlsFiles& files) {
  try {
    return makeContext(files);
  } catch (const std::exception& e) {
    // Asio throws when OpenSSL cannot make a context (out of memory).
    ERR_clear_error();
    return errorf("tls: {}", e.what());
  }
}

}  // namespace mesh::websocket
