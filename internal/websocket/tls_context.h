// The TLS settings of a wss:// dial, made afresh for every dial from the files the environment
// names (tls_files.h), so that a renewed certificate or key is used at the next reconnection:
// TLS 1.2 or newer, the controller's chain verified. Part of the TLS module (tls_module.cpp).
#pragma once

#include "errors/result.h"
#include "websocket/tls_files.h"

#include <boost/asio/ssl/context.hpp>

namespace mesh::websocket {

// Reads and checks the files; errors name the file and the reason ("tls: client key /etc/k.pem:
// group or others can read it (mode 0644)").
Result<boost::asio::ssl::context> makeTlsContext(const TlsFiles& files);

}  // namespace mesh::websocket
