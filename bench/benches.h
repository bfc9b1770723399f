// The benchmarks that agent_bench runs; each prints RESULT lines and returns an exit status.
#pragma once

#include <cstddef>

namespace mesh::bench {

// Over wss:// with mutual TLS when overTls, over ws:// otherwise.
int peersApplyBench(int count, int runs, bool overTls);
int subnetRoutesBench(int routes, int runs);
int subnetRefreshBench(int routes, int peerCount, int runs);
int startupBench(int runs);
int idleBench(int idleSeconds, int reconnections);
int tlsBench(int runs);
int messageMemoryBench(std::size_t zeroBytes, std::size_t peerBytes);

}  // namespace mesh::bench
