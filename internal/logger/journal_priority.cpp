#include "logger/journal_priority.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace mesh::log {
namespace {

// The beginnings of the agent's failure and warning lines. Failures: a step that did not happen
// (the connection lost, a message not handled, a fatal start-up error). Warnings: a step that went
// on without part of what it was asked ("Warning: " lines and what the controller sent that was
// left out).
constexpr std::array<std::string_view, 5> kFailures = {
    "Failed",
    "WebSocket read error: ",
    "Node name is required",
    "Subnets are required",
    "Another agent is already running",
};
constexpr std::array<std::string_view, 4> kWarnings = {
    "Warning: ",
    "For full functionality",  // the second line of the root warning
    "Invalid ",
    "Unknown message type: ",
};

}  // namespace

std::string_view journalPriority(std::string_view message) {
  for (std::string_view start : kFailures) {
    if (message.starts_with(start)) return "<3>";
  }
  for (std::string_view start : kWarnings) {
    if (message.starts_with(start)) return "<4>";
  }
  return "<6>";
}

bool streamIsJournal(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return static_cast<std::uintmax_t>(status.st_dev) == device &&
         static_cast<std::uintmax_t>(status.st_ino) == inode;
}

bool stderrIsJournal() {
  static const bool journal = streamIsJournal(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  return journal;
}

}  // namespace mesh::log
