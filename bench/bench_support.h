// Small pieces shared by the whole-agent benchmarks: clocks and medians, the agent's /proc
// figures, programs run without a shell, and result lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mesh::bench {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start);
double median(std::vector<double> values);

// One machine-readable result on standard output: "RESULT <name> <value>".
void result(const std::string& name, double value);
// Progress and diagnostics on standard error.
void note(const std::string& text);

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long statusKiB(pid_t pid, const std::string& field);
// Where the process's resident memory is, from /proc/PID/smaps: per mapped file (or "[heap]",
// "[stack]", "anonymous"), its resident and private dirty KiB, largest resident first.
struct MappingMemory {
  std::string name;
  long rssKiB = 0;
  long privateDirtyKiB = 0;
};
std::vector<MappingMemory> memoryByMapping(pid_t pid);
// Voluntary plus involuntary context switches of all threads of the process.
long contextSwitches(pid_t pid);
// utime + stime of the process, in milliseconds.
double cpuMilliseconds(pid_t pid);
// Time on CPU of the live threads of the process, in milliseconds, from the scheduler's
// nanosecond counters (/proc/PID/task/*/schedstat); for short spans where clock ticks are too
// coarse.
double onCpuMilliseconds(pid_t pid);
// Open file descriptors of the process.
int openFds(pid_t pid);
int threadCount(pid_t pid);

// Runs a program (searched in PATH) with its output sent to /dev/null; returns its exit status.
int run(const std::vector<std::string>& argv);

// The benchmark peers: peer i has a distinct key, the network 10.x.y.z/32, an IPv4 endpoint and
// keepalive 25.
struct BenchPeer {
  std::string keyHex;
  std::string allowedIP;
  std::string endpoint;
  int keepAlive = 25;
  // The subnets the peer advertises as a subnet router; none: it is no router.
  std::vector<std::string> subnets;
};
std::vector<BenchPeer> benchPeers(int count);
// The controller's "peers" message for them.
std::string peersMessage(const std::vector<BenchPeer>& peers);
// The same peers as a `wg setconf` file.
std::string setconfText(const std::vector<BenchPeer>& peers);
// A registration reply carrying the given peers.
std::string registerReply(const std::vector<BenchPeer>& peers);

}  // namespace mesh::bench
