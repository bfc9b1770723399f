// The front end's start-up checks and its way of ending on a fatal error.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace mesh::frontend {

// Logs the message as one log line and ends the process at once with exit status 1, without
// running any clean-up: what is open is left to the operating system.
[[noreturn]] void fatal(std::string_view message);

// Running without root is allowed, but creating interfaces and routes will likely fail: say so.
void warnIfNotRoot(uid_t effectiveUserId);

}  // namespace mesh::frontend
