/*
 * Gives tests network namespaces and shell commands, with child processes doing all the work
 * except the unshare call. Failures come back as false or -1, not as exceptions thrown here.
 */
#include "support/host.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <utility>

#include "support/process.h"

namespace mesh::testsupport {

bool enterPrivateNetworkNamespace() {
  // Needs the privilege to create namespaces. There is no way back: if bringing up the loopback
  // fails, the result is false but the thread has already moved.
  if (unshare(CLONE_NEWNET) != 0) {
    return false;
  }
  return shell("ip link set lo up") == 0;
}

TestNamespace::TestNamespace() {
  static std::atomic<int> counter{0};
  // The process ID separates concurrent test programs and the counter separates objects within
  // one, as in "uapi-test-4711-0".
  name_ = "uapi-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  ok_ = runCommand({"ip", "netns", "add", name_}).exitStatus == 0;
}

TestNamespace::~TestNamespace() {
  // Deletes only a namespace this object created.
  if (ok_) runCommand({"ip", "netns", "del", name_});
}

// Shell commands run through the launcher with its deadline, so that a hung one fails its test
// instead of hanging the suite.
int shell(const std::string& command) {
  ChildProcess child(
      {.argv = {"/bin/sh", "-c", command}, .out = Stream::kInherit, .err = Stream::kInherit});
  if (!child.started()) {
    return -1;
  }
  auto status = child.waitStatus(kCommandDeadline);
  if (!status) {
    std::fprintf(stderr, "test command killed after %lld s: %s\n",
                 static_cast<long long>(kCommandDeadline.count()), command.c_str());
    child.signal(SIGKILL);
    // Reaps the killed child, so no zombie remains.
    child.waitStatus();
    return -1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

ShellOutput shellRun(const std::string& command) {
  auto result = runCommand({"/bin/sh", "-c", command}, kCommandDeadline, Stream::kInherit);
  return {.status = result.exitStatus, .out = std::move(result.out)};
}

std::string shellOutput(const std::string& command) { return shellRun(command).out; }

}  // namespace mesh::testsupport
