/*
 * Sets up network namespaces through `ip` and runs shell commands for tests, reporting failed
 * commands through return values or ok().
 */
#include "support/host.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "support/process.h"

namespace mesh::testsupport {

bool enterPrivateNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    return false;
  }
  return shell("ip link set lo up") == 0;
}

TestNamespace::TestNamespace() {
  // The process ID separates concurrent test processes and the counter objects within one: PID
  // 4321 gives uapi-test-4321-0, then uapi-test-4321-1.
  static std::atomic<int> counter{0};
  name_ = "uapi-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  ok_ = runCommand({"ip", "netns", "add", name_}).exitStatus == 0;
}

TestNamespace::~TestNamespace() {
  if (ok_) runCommand({"ip", "netns", "del", name_});
}

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  // The raw value is a wait status, not an exit code: exit 3 arrives as 768 and WEXITSTATUS turns
  // it back into 3.
  if (status == -1 || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

ShellOutput shellRun(const std::string& command) {
  ShellOutput output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[65536];
  std::size_t n;
  // Reading to end of file before pclose keeps a command with much output from blocking on a full
  // pipe.
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.out.append(buffer, n);
  }
  int status = pclose(pipe);
  output.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::string shellOutput(const std::string& command) { return shellRun(command).out; }

}  // namespace mesh::testsupport
