// The agent's life after the option checks: build the client, start it, wait for a stop signal,
// stop it. Returns the process's exit status.
#pragma once

#include "client_linux/options.h"

namespace mesh::frontend {

int runClient(const Options& options);

}  // namespace mesh::frontend
