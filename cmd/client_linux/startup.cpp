#include "startup.h"

#include <cstdlib>

#include "logger/log.h"

namespace mesh::frontend {

void fatal(std::string_view message) {
  log::line(message);
  // Other tasks may be running: end without static destructors racing them.
  std::_Exit(1);
}

void warnIfNotRoot(uid_t effectiveUserId) {
  if (effectiveUserId != 0) {
    log::line("Warning: Not running as root. Some features may not work.");
    log::line("For full functionality, please run with sudo.");
  }
}

}  // namespace mesh::frontend
