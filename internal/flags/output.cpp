#include <unistd.h>

#include <cerrno>

#include "flags/flags.h"

namespace mesh::flags {

Output stderrOutput() {
  return [](std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;  // Nowhere left to report a failing stderr.
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
}

}  // namespace mesh::flags
