// The TLS module (meshagent-tls.so): Asio's TLS stream over OpenSSL, on the agent's TCP connection
// as lent through TlsIo. Only the entry point is exported; everything else, the C++ runtime
// included, stays inside.
#include "websocket/tls_context.h"
#include "websocket/tls_error_text.h"
#include "websocket/tls_session.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <exception>
#include <utility>

namespace mesh::websocket {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// The agent's category of end of file and this module's copy of it (each side has its own).
const boost::system::error_category* agentMisc = nullptr;

error_code fromAgent(const error_code& error) {
  if (&error.category() != agentMisc) return error;
  return {error.value(), net::error::get_misc_category()};
}

error_code toAgent(const error_code& error) {
  if (error.category() != net::error::get_misc_category()) return error;
  return {error.value(), *agentMisc};
}

// The TCP connection as the TLS stream sees it: each read and write goes to the agent.
class LentStream {
 public:
  using executor_type = net::any_io_executor;
  using lowest_layer_type = LentStream;

  explicit LentStream(TlsIo io) : io_(std::move(io)) {}

  executor_type get_executor() noexcept { return io_.executor; }
  lowest_layer_type& lowest_layer() noexcept { return *this; }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    io_.readSome(
        firstBuffer<net::mutable_buffer>(buffers),
        [handler = std::forward<Handler>(handler)](error_code error, std::size_t bytes) mutable {
          handler(fromAgent(error), bytes);
        });
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    io_.writeSome(
        firstBuffer<net::const_buffer>(buffers),
        [handler = std::forward<Handler>(handler)](error_code error, std::size_t bytes) mutable {
          handler(fromAgent(error), bytes);
        });
  }

 private:
  // A read or write of some bytes may stop at the end of the first buffer that is not empty.
  template <typename Buffer, typename Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  TlsIo io_;
};

class Session final : public TlsSession {
 public:
  Session(TlsIo io, net::ssl::context& context, std::string host, std::uint16_t port)
      : stream_(std::move(io), context), host_(std::move(host)), port_(port) {}

  // Over wss://, the controller proves its name (or its address, for an IP literal) before a
  // byte of the upgrade, and so of the registration, is written.
  Status verifyAs(bool hostIsIp) {
    SSL* ssl = stream_.native_handle();
    const bool checked =
        hostIsIp ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str()) == 1
                 : SSL_set_tlsext_host_name(ssl, host_.c_str()) == 1 &&
                       SSL_set1_host(ssl, host_.c_str()) == 1;
    ERR_clear_error();
    if (!checked) return errorf("tls: cannot check the controller's name {}", host_);
    firstRecord_.watch(ssl);
    return success();
  }

  void asyncHandshake(TlsHandshakeDone done) override {
    stream_.async_handshake(net::ssl::stream_base::client,
                            [this, done = std::move(done)](error_code error) mutable {
                              if (!error) releaseTrustStore();
                              done(toAgent(error));
                            });
  }

  void asyncReadSome(net::mutable_buffer buffer, TlsIoDone done) override {
    stream_.async_read_some(buffer,
                            [done = std::move(done)](error_code error, std::size_t bytes) mutable {
                              done(toAgent(error), bytes);
                            });
  }

  void asyncWriteSome(net::const_buffer buffer, TlsIoDone done) override {
    stream_.async_write_some(buffer,
                             [done = std::move(done)](error_code error, std::size_t bytes) mutable {
                               done(toAgent(error), bytes);
                             });
  }

  // Once the controller is verified the trusted CAs have done their work, but the context would
  // hold them for the connection's life (the system's store: some 140 certificates). An empty
  // store takes their place, so that anything verified later on this connection (a TLS 1.2
  // renegotiation) fails rather than passes.
  void releaseTrustStore() {
    X509_STORE* empty = X509_STORE_new();
    if (empty == nullptr) return ERR_clear_error();  // out of memory: the store stays
    SSL_CTX_set_cert_store(SSL_get_SSL_CTX(stream_.native_handle()), empty);
  }

  bool isTlsError(const error_code& error) const override {
    return websocket::isTlsError(fromAgent(error));
  }

  std::string errorText(const error_code& error) override {
    return tlsErrorText(fromAgent(error), stream_.native_handle(), firstRecord_, host_, port_);
  }

 private:
  net::ssl::stream<LentStream> stream_;
  std::string host_;
  std::uint16_t port_;
  FirstRecord firstRecord_;  // watched as long as the stream lives
};

class Settings final : public TlsSettings {
 public:
  explicit Settings(net::ssl::context context) : context_(std::move(context)) {}

  Result<std::unique_ptr<TlsSession>> start(TlsIo io, const std::string& host, bool hostIsIp,
                                            std::uint16_t port) override {
    try {
      auto session = std::make_unique<Session>(std::move(io), context_, host, port);
      MESH_TRY(session->verifyAs(hostIsIp));
      return std::unique_ptr<TlsSession>(std::move(session));
    } catch (const std::exception& e) {
      // Asio throws when OpenSSL cannot make the connection's state (out of memory).
      ERR_clear_error();
      return errorf("tls: {}", e.what());
    }
  }

 private:
  net::ssl::context context_;  // outlives the sessions made with it (the connection holds both)
};

class Module final : public TlsModule {
 public:
  Result<std::unique_ptr<TlsSettings>> settings(const TlsFiles& files) override {
    try {
      MESH_ASSIGN_OR_RETURN(net::ssl::context context, makeTlsContext(files));
      return std::unique_ptr<TlsSettings>(std::make_unique<Settings>(std::move(context)));
    } catch (const std::exception& e) {
      return errorf("tls: {}", e.what());  // out of memory
    }
  }
};

}  // namespace

}  // namespace mesh::websocket

extern "C" __attribute__((visibility("default"))) mesh::websocket::TlsModule* mesh_tls_module_v1(
    const boost::system::error_category* agentMiscErrors) {
  static mesh::websocket::Module module;
  mesh::websocket::agentMisc = agentMiscErrors;
  return &module;
}
