/*
 * Turns a failed TLS handshake into one line for the operator. FirstRecord is hooked into the SSL
 * object and keeps the first header received; after a failure, tlsErrorText looks at the
 * certificate verdict first and explains the handshake error itself only when that verdict is
 * clean. FirstRecord::watch must be called before the handshake, or the first header is missed.
 */
#include "websocket/tls_error_text.h"

#include "errors/errno_text.h"
#include "websocket/error_text.h"
#include "websocket/url.h"

#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace mesh::websocket {

namespace {

// OpenSSL calls this for traffic in both directions. Only the first received header is kept, so
// later records cannot overwrite it, and the copy is limited to the five bytes there is room for.
void onMessage(int writing, int /*version*/, int contentType, const void* data, std::size_t size,
               SSL* /*ssl*/, void* arg) {
  auto* first = static_cast<FirstRecord*>(arg);
  if (writing != 0 || contentType != SSL3_RT_HEADER || first->seen) return;
  std::memcpy(first->bytes.data(), data, std::min(size, first->bytes.size()));
  first->seen = true;
}

// The names a certificate is valid for: its DNS and IP subject alternative names, or its
// common name when it has none (the names OpenSSL's host check looks at).
std::vector<std::string> certificateNames(X509* cert) {
  std::vector<std::string> names;
  // The decoded list is a new object that this function must free; it is null when the certificate
  // has no such extension, and the loop then does not run.
  auto* alternatives =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alternatives != nullptr && i < sk_GENERAL_NAME_num(alternatives); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      const int length = ASN1_STRING_length(ip);
      char text[INET6_ADDRSTRLEN] = {};
      if ((length == 4 || length == 16) &&
          inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text,
                    sizeof(text)) != nullptr) {
        names.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(alternatives);
  // The common name counts only if no DNS or IP name was found, so a certificate with just an
  // e-mail alternative name falls through to it.
  if (!names.empty()) return names;
  char common[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common,
                                sizeof(common)) > 0) {
    names.emplace_back(common);
  }
  return names;
}

std::string hostMismatchText(SSL* ssl, std::string_view host) {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  // The server's own certificate comes first in the chain. It is borrowed from the SSL object and
  // must not be freed here.
  X509* leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
  const std::vector<std::string> names =
      leaf != nullptr ? certificateNames(leaf) : std::vector<std::string>{};
  if (names.empty()) return fmt::format("tls: certificate names no host, not {}", host);
  return fmt::format("tls: certificate is valid for {}, not {}", fmt::join(names, ", "), host);
}

// What the handshake's failure means, when OpenSSL's reason says more than its own text.
std::string handshakeReason(const boost::system::error_code& error, const FirstRecord& first) {
  if (error == boost::asio::ssl::error::stream_truncated || error == boost::asio::error::eof) {
    return "the server closed the connection";
  }
  if (error.category() != boost::asio::error::get_ssl_category()) return describe(error);
  // Passing through unsigned keeps an int with its top bit set from being sign-extended into the
  // upper half of the long, which would spoil the code.
  const auto code = static_cast<unsigned long>(static_cast<unsigned>(error.value()));
  switch (ERR_GET_REASON(code)) {
    case SSL_R_WRONG_VERSION_NUMBER:
      // A plain HTTP answer begins "HTTP/1.1", and its first five bytes were taken for a record
      // header.
      if (first.seen && std::memcmp(first.bytes.data(), "HTTP/", 5) == 0) {
        return "the server speaks plain HTTP";
      }
      return "the server does not speak TLS";
    case SSL_R_UNSUPPORTED_PROTOCOL:
    // The first reason arises on this side, the second is the server's alert; both mean that no
    // common version was found.
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      return "the server offers no TLS version from 1.2 on";
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return "the server requires a client certificate (MESH_CONTROLLER_CERT, "
             "MESH_CONTROLLER_KEY)";
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      return "the server refused the client certificate: " + describe(error);
    default:
      return describe(error);
  }
}

}  // namespace

// OpenSSL keeps the bare pointer, so this object must stay in place for as long as the SSL object
// may call back.
void FirstRecord::watch(SSL* ssl) {
  SSL_set_msg_callback(ssl, onMessage);
  SSL_set_msg_callback_arg(ssl, this);
}

bool isTlsError(const boost::system::error_code& error) {
  return error.category() == boost::asio::error::get_ssl_category() ||
         error.category() == boost::asio::ssl::error::get_stream_category();
}

std::string tlsErrorText(const boost::system::error_code& error, SSL* ssl, const FirstRecord& first,
                         std::string_view host, std::uint16_t port) {
  const std::string where = joinHostPort(host, port);
  // The verdict is read before the error, because a rejected certificate surfaces in the error
  // only as a general verification failure.
  const long verified = SSL_get_verify_result(ssl);
  if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return hostMismatchText(ssl, host);
  }
  if (verified != X509_V_OK) {
    return fmt::format("tls: certificate verify failed: {} ({})",
                       X509_verify_cert_error_string(verified), where);
  }
  return fmt::format("tls: handshake: {} ({})", handshakeReason(error, first), where);
}

}  // namespace mesh::websocket
