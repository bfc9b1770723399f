// A wireguard-go interface for tests, started by the test as a child process (so it lives in the
// test's network namespace) and ended by its PID.
#pragma once

#include <sys/types.h>

#include <string>

namespace mesh::testing {

// A name no other process uses: prefix, this process's PID and a counter (at most 15 characters).
std::string uniqueInterfaceName(const std::string& prefix);

class WireGuardGoProcess {
 public:
  // `logLevel` is wireguard-go's LOG_LEVEL; benchmarks pass "silent", since with many unreachable
  // peers it logs thousands of lines per second.
  explicit WireGuardGoProcess(std::string interfaceName, const std::string& logLevel = "error");
  ~WireGuardGoProcess();
  WireGuardGoProcess(const WireGuardGoProcess&) = delete;
  WireGuardGoProcess& operator=(const WireGuardGoProcess&) = delete;

  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  void kill(int signal);

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace mesh::testing
