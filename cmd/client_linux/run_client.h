// The agent's life after the option checks: build the client, start it, wait for a stop signal,
// stop it. It never returns: the process ends with status 0 after the stop, or through fatal()
// (status 1) when the client cannot be built or started.
#pragma once

#include "client_linux/options.h"

namespace mesh::frontend {

[[noreturn]] void runClient(const Options& options);

}  // namespace mesh::frontend
