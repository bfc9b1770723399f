// Figures of the agent process itself: start-up time to the registration frame, idle memory and
// CPU after registering with 10 peers, and memory and descriptors across reconnections.
#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bench_support.h"
#include "benches.h"
#include "controller_server/controller_server.h"
#include "support/agent_process.h"
#include "support/wireguard_go.h"

namespace mesh::bench {

using namespace std::chrono_literals;

// Each round starts a fresh agent against one shared controller and stops the clock when the first
// message arrives, so process start, connecting and registering are all in the figure. Results are
// printed after the last round; a failed round returns 1 without any.
int startupBench(int runs) {
  controller_server::ControllerServer controller;
  std::vector<double> times;
  std::vector<double> cpuTimes;
  std::vector<double> baseline;
  for (int round = 0; round < runs; ++round) {
    // The machine's own cost of starting a trivial program now, for comparison under its load.
    auto trueStart = Clock::now();
    run({"/bin/true"});
    // Taken right before the agent's start in the same round, so both see a similar machine load.
    baseline.push_back(millisecondsSince(trueStart));
    auto start = Clock::now();
    testsupport::AgentProcess agent(
        {"-controller", controller.address(), "-name", "bench", "-interface", "wgstart0"});
    auto conn = controller.waitForConnection(10s);
    if (!conn || !conn->nextMessage(10s)) {
      note("the agent did not register");
      return 1;
    }
    times.push_back(millisecondsSince(start));
    // Read after the wall time is stored, so the /proc reads do not add to it, and while the agent
    // still lives, since its destructor runs at the end of the round.
    cpuTimes.push_back(onCpuMilliseconds(agent.pid()));
  }
  result("startup_ms", median(times));
  result("startup_cpu_ms", median(cpuTimes));
  result("startup_true_ms", median(baseline));
  result("startup_runs", static_cast<double>(times.size()));
  return 0;
}

namespace {

// The largest resident mappings, to explain the idle figure.
void noteLargestMappings(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps", pid));
  std::string line;
  std::string mapping;
  // Sums the pieces of one path; the notes therefore come out in order of name, not of size.
  std::map<std::string, long> residentByName;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string range, perms, offset, device, inode, path;
    // Field lines such as "Anonymous: 12 kB" also begin with a hex digit, but they hold three
    // words, so reading five fails and they are not taken for headers.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        (words >> range >> perms >> offset >> device >> inode)) {
      mapping = (words >> path) ? path : "[anonymous]";
    } else if (line.starts_with("Rss:")) {
      residentByName[mapping] += std::stol(line.substr(4));
    }
  }
  for (const auto& [name, kib] : residentByName) {
    // Leaves out names with less than 64 KiB in total to keep the listing short.
    if (kib >= 64) {
      note(fmt::format("  resident {:6} KiB  {}", kib, name));
    }
  }
}

// Memory, descriptors and threads at one moment; two of these are subtracted to show growth. The
// order of the fields matters to the braced return in sample.
struct Sample {
  long rssKiB;
  int fds;
  int threads;
};

Sample sample(pid_t pid) { return {statusKiB(pid, "VmRSS"), openFds(pid), threadCount(pid)}; }

}  // namespace

// Runs one agent through three phases in order: configure it with 10 peers, watch it idle, then
// break its connection repeatedly. The later phases reuse the same process, because growth can be
// seen only within one process.
int idleBench(int idleSeconds, int reconnections) {
  testsupport::WireGuardGo wireguard(testsupport::uniqueInterfaceName("wgi"), "silent");
  controller_server::ControllerServer controller;
  testsupport::AgentProcess agent(
      {"-controller", controller.address(), "-name", "bench", "-interface", wireguard.name()});
  auto conn = controller.waitForConnection(10s);
  if (!wireguard.ready() || !conn || !conn->nextMessage(10s)) {
    note("the agent did not register");
    return 1;
  }
  // The same reply answers each registration, so growth across reconnections does not come from a
  // larger configuration.
  const std::string reply = registerReply(benchPeers(10));
  conn->sendText(reply);
  if (!agent.waitForLine("WireGuard interface", 30s)) {
    note("the agent did not configure its interface");
    return 1;
  }
  // Gives the work of configuring time to settle before the idle sample is taken.
  std::this_thread::sleep_for(2s);
  pid_t pid = agent.pid();
  Sample idle = sample(pid);
  note(fmt::format("idle agent: VmRSS {} KiB, {} threads, {} descriptors", idle.rssKiB,
                   idle.threads, idle.fds));
  noteLargestMappings(pid);
  result("idle_rss_kib", static_cast<double>(idle.rssKiB));
  result("idle_threads", idle.threads);
  // Most of VmRSS is the text of the shared libraries and the binary; the private part is this.
  result("idle_rss_anon_kib", static_cast<double>(statusKiB(pid, "RssAnon")));

  // Both counters run from the start of the process, so they are read before and after the sleep
  // and subtracted; start-up work drops out.
  long switchesBefore = contextSwitches(pid);
  double cpuBefore = cpuMilliseconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  result("idle_seconds", idleSeconds);
  result("idle_context_switches", static_cast<double>(contextSwitches(pid) - switchesBefore));
  result("idle_cpu_ms", cpuMilliseconds(pid) - cpuBefore);

  // Reconnections: the controller drops the connection; the agent pauses (5 s), dials again and
  // registers anew, and the controller answers as it would.
  Sample first = sample(pid);
  auto start = Clock::now();
  int done = 0;
  // With 30 reconnections and the 5 s pause this loop takes at least 150 s. With 0 the body is
  // skipped and the growth is measured over the final sleep alone.
  for (; done < reconnections; ++done) {
    conn->drop();
    // The wait has to outlast the agent's pause before it dials again. The new connection replaces
    // the dropped one and is the one dropped in the next round.
    conn = controller.waitForConnection(30s);
    if (!conn || !conn->nextMessage(10s)) {
      note("the agent did not reconnect");
      return 1;
    }
    // Marked before the reply is sent, so the wait below looks for a line from this round and is
    // not met by one from an earlier round.
    std::size_t mark = agent.lineCount();
    conn->sendText(reply);
    agent.waitForLine("WireGuard interface", 30s, mark);
  }
  std::this_thread::sleep_for(1s);
  Sample last = sample(pid);
  note(
      fmt::format("{} reconnections in {:.0f} s: VmRSS {} → {} KiB, descriptors {} → {}, threads "
                  "{} → {}",
                  done, millisecondsSince(start) / 1000, first.rssKiB, last.rssKiB, first.fds,
                  last.fds, first.threads, last.threads));
  result("reconnections", done);
  // Growth may be negative when the agent gives memory back. For descriptors, one kept per
  // reconnection would show as 30 after 30 rounds, while a steady agent stays near 0.
  result("reconnect_rss_growth_kib", static_cast<double>(last.rssKiB - first.rssKiB));
  result("reconnect_fd_growth", last.fds - first.fds);
  result("reconnect_thread_growth", last.threads - first.threads);
  return 0;
}

}  // namespace mesh::bench
