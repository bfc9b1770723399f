// Runs inside the test guest: applies the same peers to fresh kernel interfaces through the
// device-configuration client and through `wg setconf`, and prints both times and their ratio.
//
//   wgctrl_kernel_bench [PEERS [ALLOWED_IPS_PER_PEER [ROUNDS]]]     (default 10000 2 3)
#include "support/peer_lists.h"
#include "support/process.h"
#include "wgctrl/wgctrl.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace mesh::wgctrl::vm {
namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The tool is started directly (no shell), so its time is its own start, parsing and netlink.
int runProgram(std::vector<std::string> argv) {
  return testsupport::runProgram(testsupport::LaunchOptions{.argv = std::move(argv),
                                                            .out = testsupport::Stream::kInherit,
                                                            .err = testsupport::Stream::kInherit,
                                                            .closeOtherFds = false});
}

// Interfaces are never deleted here: removing a peer waits for an RCU grace period each, which
// under emulation makes deleting thousands of peers take minutes. The guest is thrown away.
bool createInterface(const std::string& name) {
  return runProgram({"/usr/sbin/ip", "link", "add", name, "type", "wireguard"}) == 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int bench(int peers, int ipsPerPeer, int rounds) {
  const Config config = testsupport::makePeers(peers, ipsPerPeer);
  const std::string file = "/tmp/bench-peers.conf";
  std::ofstream(file) << testsupport::toSetconf(config);
  auto client = Client::open();
  if (!client.ok()) {
    fmt::print("BENCH FAIL {}\n", client.error().message());
    return 1;
  }
  std::vector<double> module;
  std::vector<double> tool;
  for (int round = 0; round < rounds; ++round) {
    const std::string ourName = fmt::format("wgm{}", round);
    const std::string toolName = fmt::format("wgs{}", round);
    if (!createInterface(ourName) || !createInterface(toolName)) {
      fmt::print("BENCH FAIL cannot create interfaces\n");
      return 1;
    }
    auto start = Clock::now();
    Status applied = (*client)->configureDevice(ourName, config);
    module.push_back(millisecondsSince(start));
    start = Clock::now();
    int status = runProgram({"/usr/bin/wg", "setconf", toolName, file});
    tool.push_back(millisecondsSince(start));
    if (!applied.ok() || status != 0) {
      fmt::print("BENCH FAIL module: {} wg: exit {}\n",
                 applied.ok() ? "ok" : applied.error().message(), status);
      return 1;
    }
    auto device = (*client)->device(toolName);
    auto ours = (*client)->device(ourName);
    if (!device.ok() || !ours.ok() || device->peers.size() != ours->peers.size()) {
      fmt::print("BENCH FAIL the interfaces differ\n");
      return 1;
    }
    fmt::print("BENCH round {}: module {:.1f} ms, wg setconf {:.1f} ms\n", round + 1, module.back(),
               tool.back());
  }
  const double ours = median(module);
  const double theirs = median(tool);
  fmt::print(
      "BENCH peers={} allowed_ips_per_peer={} module_ms={:.1f} wg_setconf_ms={:.1f} "
      "ratio={:.3f}\n",
      peers, ipsPerPeer, ours, theirs, ours / theirs);
  return 0;
}

}  // namespace
}  // namespace mesh::wgctrl::vm

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 2;
  const int peers = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int ips = argc > 2 ? std::atoi(argv[2]) : 2;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (peers <= 0 || ips < 0 || rounds <= 0) return 2;
  return mesh::wgctrl::vm::bench(peers, ips, rounds);
}
