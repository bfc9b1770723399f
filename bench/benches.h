// The benchmarks that agent_bench runs; each prints RESULT lines and returns an exit status.
#pragma once

namespace mesh::bench {

int peersApplyBench(int count, int runs);
int subnetRoutesBench(int routes, int runs);
int startupBench(int runs);
int idleBench(int idleSeconds, int reconnections);

}  // namespace mesh::bench
