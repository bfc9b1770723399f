// Small host helpers for tests: network namespaces and shell commands.
#pragma once

#include <string>

namespace mesh::testsupport {

// Moves the calling thread (call it before starting any other thread) into a fresh network
// namespace with its loopback up. Child processes started later inherit it. False on failure.
bool enterPrivateNetworkNamespace();

// A named network namespace (`ip netns add`) that lives as long as the object.
class TestNamespace {
 public:
  TestNamespace();
  ~TestNamespace();
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// Runs a shell command with the test's own output; returns its exit status (or -1).
int shell(const std::string& command);

// Runs a shell command with its standard output collected; the status is -1 when it could not
// start or a signal ended it.
struct ShellOutput {
  int status = -1;
  std::string out;
};
ShellOutput shellRun(const std::string& command);

// Runs a shell command and returns its standard output.
std::string shellOutput(const std::string& command);

}  // namespace mesh::testsupport
