// The TLS settings of a wss:// dial, made afresh for every dial from the files the environment
// names, so that a renewed certificate or key is used at the next reconnection:
//   MESH_CONTROLLER_CA=FILE    PEM CAs trusted for the controller instead of the system's store
//   MESH_CONTROLLER_CERT=FILE  PEM client certificate (and its chain), with
//   MESH_CONTROLLER_KEY=FILE   its PEM private key, owned by root (or the agent's own user) and
//                              closed to group and others, as ssh wants of a key
// TLS 1.2 or newer, the controller's chain verified. Internal to the module.
#pragma once

#include "errors/result.h"

#include <boost/asio/ssl/context.hpp>

#include <string>

namespace mesh::websocket {

struct TlsFiles {
  std::string ca;    // empty: the system's trust store (OpenSSL's default paths)
  std::string cert;  // both or neither of cert and key
  std::string key;

  static TlsFiles fromProcess();
};

// Reads and checks the files; errors name the file and the reason ("tls: client key /etc/k.pem:
// group or others can read it (mode 0644)").
Result<boost::asio::ssl::context> makeTlsContext(const TlsFiles& files);

}  // namespace mesh::websocket
