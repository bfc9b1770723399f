// Which files a wss:// dial's TLS settings come from, named by the environment and read afresh at
// every dial, so that a renewed certificate or key is used at the next reconnection:
//   MESH_CONTROLLER_CA=FILE    PEM CAs trusted for the controller instead of the system's store
//   MESH_CONTROLLER_CERT=FILE  PEM client certificate (and its chain), with
//   MESH_CONTROLLER_KEY=FILE   its PEM private key, owned by root (or the agent's own user) and
//                              closed to group and others, as ssh wants of a key
// Internal to the module.
#pragma once

#include <string>

namespace mesh::websocket {

struct TlsFiles {
  std::string ca;    // empty: the system's trust store (OpenSSL's default paths)
  std::string cert;  // both or neither of cert and key
  std::string key;

  static TlsFiles fromProcess();
};

}  // namespace mesh::websocket
