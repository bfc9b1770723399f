#include "run_client.h"

#include "logger/log.h"

namespace mesh::frontend {

int runClient(const Options& /*options*/) {
  log::line("Client not built yet: stopping after the option checks");
  return 1;
}

}  // namespace mesh::frontend
