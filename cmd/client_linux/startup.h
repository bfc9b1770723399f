// The front end's start-up checks and its way of ending on a fatal error.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace mesh::frontend {

// Logs the message as one log line and ends the process at once with exit status 1, without
// running any clean-up: what is open is left to the operating system.
[[noreturn]] void fatal(std::string_view message);

// Undoes what the starting process may have left that breaks the agent, and keeps its key out of
// core files: SIGCHLD back to its default action (ignored, every finished command would look
// failed: "wait: no child processes"), SIGCHLD, SIGINT and SIGTERM unblocked, and the process
// made non-dumpable. SIGHUP, SIGUSR1 and SIGUSR2 are taken and ignored from here on.
void prepareProcess();

// Running without root is allowed, but creating interfaces and routes will likely fail: say so.
void warnIfNotRoot(uid_t effectiveUserId);

}  // namespace mesh::frontend
