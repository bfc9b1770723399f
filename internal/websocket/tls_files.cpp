/*
 * Reads the three settings from the process environment, where an unset variable and an empty one
 * both become an empty string.
 */
#include "websocket/tls_files.h"

#include <cstdlib>

namespace mesh::websocket {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

TlsFiles TlsFiles::fromProcess() {
  return {variable("MESH_CONTROLLER_CA"), variable("MESH_CONTROLLER_CERT"),
          variable("MESH_CONTROLLER_KEY")};
}

}  // namespace mesh::websocket
