// The boundary between the agent and its TLS module (meshagent-tls.so, loaded by tls_module.h only
// for wss://, so that a ws:// agent never loads OpenSSL). Both sides are built from this header
// with the same compiler and settings; nothing of OpenSSL appears in it. The module works on the
// agent's TCP connection only through the two calls of TlsIo, so every socket, executor and
// error of the agent's own Asio stays on the agent's side. Errors the module gives back are of
// its own categories (OpenSSL's, Asio's TLS stream's) except end of file, which each side turns
// into its own (see TlsModule::open). Internal to the module.
#pragma once

#include "errors/result.h"
#include "websocket/tls_files.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mesh::websocket {

using TlsIoDone = std::move_only_function<void(boost::system::error_code, std::size_t)>;
using TlsHandshakeDone = std::move_only_function<void(boost::system::error_code)>;

// The TCP connection under TLS, as the agent lends it to the module: one read and one write at a
// time, each completing on `executor` (the connection's strand).
struct TlsIo {
  boost::asio::any_io_executor executor;
  std::function<void(boost::asio::mutable_buffer, TlsIoDone)> readSome;
  std::function<void(boost::asio::const_buffer, TlsIoDone)> writeSome;
};

// One TLS connection over a TlsIo; its calls run on the connection's strand.
class TlsSession {
 public:
  virtual ~TlsSession() = default;
  virtual void asyncHandshake(TlsHandshakeDone done) = 0;
  virtual void asyncReadSome(boost::asio::mutable_buffer buffer, TlsIoDone done) = 0;
  virtual void asyncWriteSome(boost::asio::const_buffer buffer, TlsIoDone done) = 0;
  // Whether an error came from OpenSSL or from the TLS stream.
  virtual bool isTlsError(const boost::system::error_code& error) const = 0;
  // What a failed handshake (or a TLS failure during the upgrade) says to the operator
  // ("tls: certificate verify failed: ... (host:443)", see tls_error_text.h).
  virtual std::string errorText(const boost::system::error_code& error) = 0;
};

// The TLS settings of one dial, read from its files (TLS 1.2 or newer, the controller verified).
class TlsSettings {
 public:
  virtual ~TlsSettings() = default;
  // A session that verifies the controller as `host` (an IP literal when hostIsIp: checked
  // against the certificate's IP names, and no SNI) and names host:port in its error texts.
  virtual Result<std::unique_ptr<TlsSession>> start(TlsIo io, const std::string& host,
                                                    bool hostIsIp, std::uint16_t port) = 0;
};

class TlsModule {
 public:
  // Reads and checks the files; errors name the file and the reason ("tls: client key
  // /etc/k.pem: group or others can access it (mode 0644); chmod 600 it").
  virtual Result<std::unique_ptr<TlsSettings>> settings(const TlsFiles& files) = 0;

 protected:
  ~TlsModule() = default;
};

// The module's one exported symbol, a function that takes the agent's category of Asio's
// "misc" errors (end of file among them) and gives the module's TlsModule.
inline constexpr const char* kTlsModuleEntry = "mesh_tls_module_v1";
using TlsModuleEntry = TlsModule* (*)(const boost::system::error_category* agentMiscErrors);

}  // namespace mesh::websocket
