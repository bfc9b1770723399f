// What a failed TLS handshake (or a TLS failure during the upgrade that follows it) says to the
// operator, in words to act on:
//   "tls: certificate verify failed: unable to get local issuer certificate (host:443)"
//   "tls: certificate is valid for other.example, not controller.example.net"
//   "tls: handshake: the server speaks plain HTTP (host:443)"
// Internal to the module.
#pragma once

#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <array>
#include <string>
#include <string_view>

namespace mesh::websocket {

// The first record header the server sent, caught by OpenSSL's message callback, so that an
// answer that is not TLS at all can be recognised. The callback's argument is this object.
struct FirstRecord {
  std::array<char, 5> bytes{};
  bool seen = false;

  void watch(SSL* ssl);
};

// Whether an error came from OpenSSL or from Asio's TLS stream.
bool isTlsError(const boost::system::error_code& error);

// The error text for `error` on `ssl`, dialled as host (as written in the URL) and port.
std::string tlsErrorText(const boost::system::error_code& error, SSL* ssl, const FirstRecord& first,
                         std::string_view host, std::uint16_t port);

}  // namespace mesh::websocket
