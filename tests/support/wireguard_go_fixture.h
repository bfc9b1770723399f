// Test and benchmark support: real wireguard-go interfaces, each run inside a network namespace
// made for the purpose (so that handshake attempts never leave the machine), and the host's `wg`
// tool for reading them back independently of the code under test. Failures are values, so that
// the benchmark can use this without the test framework.
#pragma once

#include "errors/result.h"
#include "wgctrl/wgctrl.h"

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace mesh::wgctrl::testing {

// Runs a program (searched in PATH, no shell) and gives its exit status and standard output.
struct CommandOutput {
  int exitStatus = -1;
  std::string out;
};
CommandOutput runCommand(const std::vector<std::string>& argv);

// A network namespace that lives as long as the object.
class TestNamespace {
 public:
  TestNamespace();
  ~TestNamespace();
  bool ok() const { return ok_; }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// An interface name no other process uses: the prefix (three letters), this process's PID, a
// counter (at most 15 characters).
std::string uniqueInterfaceName(std::string_view prefix = "wgu");

// `wireguard-go -f <name>` inside a namespace, stopped by its PID when the object goes.
class WireGuardGo {
 public:
  WireGuardGo(const TestNamespace& ns, std::string interfaceName);
  ~WireGuardGo();
  WireGuardGo(const WireGuardGo&) = delete;
  WireGuardGo& operator=(const WireGuardGo&) = delete;

  // False when the process did not start or its socket did not appear; startError() says why.
  bool ready() const { return ready_; }
  const std::string& startError() const { return startError_; }
  const std::string& name() const { return name_; }
  void stop();

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string startError_;
};

std::string socketPath(const std::string& interfaceName);

// One peer line of `wg show <if> dump`, keys turned back into bytes.
struct DumpPeer {
  Key publicKey{};
  std::string endpoint;    // "(none)" when there is none
  std::string allowedIPs;  // comma-separated, "(none)" when empty
  std::string keepalive;   // "off" or seconds
};
struct Dump {
  Key privateKey{};
  Key publicKey{};
  int listenPort = 0;
  std::vector<DumpPeer> peers;
};
Result<Dump> wgShowDump(const std::string& interfaceName);

// Deterministic distinct keys for test peers.
Key testKey(std::uint32_t index);

}  // namespace mesh::wgctrl::testing
