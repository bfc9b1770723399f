#include "flags/flags.h"

#include "logger/write_all.h"

#include <unistd.h>

namespace mesh::flags {

Output stderrOutput() {
  return [](std::string_view text) { log::writeAll(STDERR_FILENO, text); };
}

}  // namespace mesh::flags
