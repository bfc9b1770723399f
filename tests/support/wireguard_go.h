// A wireguard-go interface for tests and benchmarks, started as a child process in the caller's
// network namespace or inside a TestNamespace (so that handshake attempts never leave the
// machine), and stopped by its PID when the object goes. Failures are values, so that benchmarks
// can use it without the test framework.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/process.h"

namespace mesh::testsupport {

class TestNamespace;

// A name no other process uses: the prefix, this process's PID and a counter (at most 15
// characters, the kernel's limit).
std::string uniqueInterfaceName(std::string_view prefix = "wgu");

// Where wireguard-go listens for the user-space configuration protocol.
std::string socketPath(const std::string& interfaceName);

class WireGuardGo {
 public:
  // `logLevel` is wireguard-go's LOG_LEVEL; benchmarks pass "silent", since with many unreachable
  // peers it logs thousands of lines per second.
  explicit WireGuardGo(std::string interfaceName, const std::string& logLevel = "error");
  // `ip netns exec` execs the program, so the PID is wireguard-go's own.
  WireGuardGo(const TestNamespace& ns, std::string interfaceName);
  ~WireGuardGo();
  WireGuardGo(const WireGuardGo&) = delete;
  WireGuardGo& operator=(const WireGuardGo&) = delete;

  // False when the process did not start or its socket did not answer; startError() says why.
  bool ready() const { return ready_; }
  const std::string& startError() const { return startError_; }
  const std::string& name() const { return name_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  void kill(int signal);
  // SIGTERM, and SIGKILL when it has not ended after five seconds.
  void stop();

 private:
  void start(std::vector<std::string> argv, const std::string& logLevel);

  std::string name_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
  std::string startError_;
};

}  // namespace mesh::testsupport
