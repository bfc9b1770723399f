// Whole-agent benchmarks, run one at a time in a private network namespace:
//
//   agent_bench peers COUNT RUNS [wss]   apply COUNT peers: agent vs `wg setconf` (over wss://)
//   agent_bench routes ROUTES RUNS    "subnet_update" with ROUTES active routes vs a shell script
//   agent_bench refresh ROUTES PEERS RUNS   the same with PEERS peers, one the routes' router
//   agent_bench startup RUNS          exec to registration frame
//   agent_bench idle SECONDS RECONNECTIONS
//   agent_bench memory ZERO_BYTES PEER_BYTES   peak growth for a list of zeros and one of peers
//   agent_bench tls RUNS              start-up and idle memory over ws:// and wss://
//
// Results go to standard output as "RESULT name value" lines; scripts/bench.sh makes the table.
#include <string>

#include "bench_support.h"
#include "benches.h"
#include "support/host.h"

int main(int argc, char** argv) {
  using namespace mesh::bench;
  std::string mode = argc > 1 ? argv[1] : "";
  auto number = [&](int index, int fallback) {
    return argc > index ? std::stoi(argv[index]) : fallback;
  };
  if (!mesh::testsupport::enterPrivateNetworkNamespace()) {
    note("cannot enter a private network namespace (run as root)");
    return 2;
  }
  if (mode == "peers") {
    return peersApplyBench(number(2, 1000), number(3, 5),
                           argc > 4 && std::string(argv[4]) == "wss");
  }
  if (mode == "routes") {
    return subnetRoutesBench(number(2, 100), number(3, 7));
  }
  if (mode == "refresh") {
    return subnetRefreshBench(number(2, 100), number(3, 1500), number(4, 7));
  }
  if (mode == "startup") {
    return startupBench(number(2, 20));
  }
  if (mode == "idle") {
    return idleBench(number(2, 60), number(3, 30));
  }
  if (mode == "tls") {
    return tlsBench(number(2, 20));
  }
  if (mode == "memory") {
    return messageMemoryBench(static_cast<std::size_t>(number(2, 2000000)),
                              static_cast<std::size_t>(number(3, 20000000)));
  }
  note(
      "usage: agent_bench peers COUNT RUNS [wss] | routes ROUTES RUNS | refresh ROUTES PEERS RUNS "
      "| "
      "startup RUNS | idle SECONDS RECONNECTIONS | memory ZERO_BYTES PEER_BYTES | tls RUNS");
  return 2;
}
