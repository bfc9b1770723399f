// The TLS module, loaded at the first wss:// dial and kept for the life of the process: a ws://
// agent never loads OpenSSL, and so neither maps nor relocates it. The installed agent finds it
// in ../lib/meshagent/ next to its own folder (/usr/sbin -> /usr/lib/meshagent); a program run
// from the build tree finds the one built there. Internal to the module.
#pragma once

#include "errors/result.h"
#include "websocket/tls_session.h"

#include <string>
#include <string_view>

namespace mesh::websocket {

// Where the module is looked for by a program at `executable` (its resolved path), for a build
// whose tree is `buildTree`.
std::string tlsModulePath(const std::string& executable, std::string_view buildTree);

// The module, loaded on the first call ("tls: cannot load the TLS module PATH: REASON").
Result<TlsModule*> tlsModule();

}  // namespace mesh::websocket
