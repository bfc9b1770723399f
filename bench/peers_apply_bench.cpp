// Figure: a "peers" message of N peers applied by the agent to a fresh wireguard-go interface
// (controller send → "Updated N peers"), against `wg setconf` applying the same peers to another
// fresh interface, alternating run by run so that both see the same machine load. Over ws://, or
// over wss:// with mutual TLS (a CA and certificates made for the run): the same message then
// arrives through TLS.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench_support.h"
#include "benches.h"
#include "controller_server/controller_server.h"
#include "support/agent_process.h"
#include "support/process.h"
#include "support/test_pki.h"
#include "support/tls_serving.h"
#include "support/wireguard_go.h"

namespace mesh::bench {

using namespace std::chrono_literals;

namespace {

// The agent's time, and its peak memory, for one run; nullopt when a step failed.
struct AgentRun {
  double milliseconds;
  // Summed over the threads alive at both readings, so it can exceed the elapsed time when several
  // run at once.
  double cpuMilliseconds;  // the agent's own CPU time during the apply
  // The peak since the process started, start-up and registration included, not just the apply.
  long peakKiB;
  long wireguardPeakKiB;
};

// How the agent reaches the controller: its -controller value and extra environment.
struct Dial {
  std::string url;
  std::vector<std::string> env;
};

std::optional<AgentRun> agentRun(controller_server::ControllerServer& controller, const Dial& dial,
                                 const std::string& message, int count) {
  testsupport::WireGuardGo wireguard(testsupport::uniqueInterfaceName("wgb"), "silent");
  if (!wireguard.ready()) {
    note("wireguard-go did not start");
    return std::nullopt;
  }
  testsupport::AgentProcess agent(
      {"-controller", dial.url, "-name", "bench", "-interface", wireguard.name()}, dial.env);
  auto conn = controller.waitForConnection(10s);
  if (!conn || !conn->nextMessage(10s)) {
    note("the agent did not register");
    return std::nullopt;
  }
  std::size_t mark = agent.lineCount();
  // AGENT_BENCH_PERF=FILE samples the agent with `perf record` during the apply (diagnostics).
  std::optional<testsupport::ChildProcess> profiler;
  if (const char* perfFile = std::getenv("AGENT_BENCH_PERF")) {
    profiler.emplace(
        testsupport::LaunchOptions{.argv = {"perf", "record", "-F", "2000", "-g", "-o", perfFile,
                                            "-p", std::to_string(agent.pid())}});
    std::this_thread::sleep_for(1s);
  }
  double cpuBefore = onCpuMilliseconds(agent.pid());
  auto start = Clock::now();
  conn->sendText(message);
  auto line = agent.waitForLine("Updated ", 900s, mark);
  double elapsed = millisecondsSince(start);
  double cpu = onCpuMilliseconds(agent.pid()) - cpuBefore;
  if (profiler) {
    profiler->signal(SIGINT);
    profiler->waitStatus();
  }
  if (!line || *line != fmt::format("Updated {} peers", count)) {
    note(fmt::format("unexpected outcome: {}", line.value_or("<timeout>")));
    return std::nullopt;
  }
  return AgentRun{elapsed, cpu, statusKiB(agent.pid(), "VmHWM"),
                  statusKiB(wireguard.pid(), "VmHWM")};
}

std::optional<double> setconfRun(const std::string& configPath) {
  testsupport::WireGuardGo wireguard(testsupport::uniqueInterfaceName("wgs"), "silent");
  if (!wireguard.ready()) {
    note("wireguard-go did not start");
    return std::nullopt;
  }
  // The interface is already up, so the time covers starting wg, parsing the file and applying it.
  auto start = Clock::now();
  int status = run({"wg", "setconf", wireguard.name(), configPath});
  double elapsed = millisecondsSince(start);
  if (status != 0) {
    note(fmt::format("wg setconf exited with {}", status));
    return std::nullopt;
  }
  return elapsed;
}

}  // namespace

int peersApplyBench(int count, int runs, bool overTls) {
  auto peers = benchPeers(count);
  std::string message = peersMessage(peers);
  std::string configPath = fmt::format("/tmp/agent_bench_{}_{}.conf", getpid(), count);
  {
    std::ofstream out(configPath);
    out << setconfText(peers);
  }
  std::optional<testsupport::TestPki> pki;
  controller_server::ControllerOptions options;
  Dial dial;
  if (overTls) {
    pki.emplace();
    const auto server = pki->issue("server", testsupport::forHosts({}, {"127.0.0.1"}));
    const auto client = pki->issue("client", testsupport::forClient("bench"));
    options = testsupport::serving(server, pki->caFile());
    dial.env = {"MESH_CONTROLLER_CA=" + pki->caFile(), "MESH_CONTROLLER_CERT=" + client.certFile,
                "MESH_CONTROLLER_KEY=" + client.keyFile};
  }
  controller_server::ControllerServer controller(options);
  dial.url = (overTls ? "wss://" : "") + controller.address();
  // The figures' names: peers_N_... over ws://, peers_wss_N_... over wss://.
  const std::string prefix =
      overTls ? fmt::format("peers_wss_{}", count) : fmt::format("peers_{}", count);
  std::vector<double> agentTimes;
  std::vector<double> setconfTimes;
  std::vector<double> agentCpu;
  long peak = 0;
  long wireguardPeak = 0;
  int failures = 0;
  for (int round = 0; round < runs; ++round) {
    auto agent = agentRun(controller, dial, message, count);
    auto setconf = setconfRun(configPath);
    if (!agent || !setconf) {
      ++failures;
      continue;
    }
    agentTimes.push_back(agent->milliseconds);
    setconfTimes.push_back(*setconf);
    peak = std::max(peak, agent->peakKiB);
    wireguardPeak = std::max(wireguardPeak, agent->wireguardPeakKiB);
    note(
        fmt::format("{} peers{}, run {}: agent {:.1f} ms (own CPU {:.0f} ms), wg setconf {:.1f} ms "
                    "(agent VmHWM {} KiB, wireguard-go VmHWM {} KiB)",
                    count, overTls ? " over wss://" : "", round + 1, agent->milliseconds,
                    agent->cpuMilliseconds, *setconf, agent->peakKiB, agent->wireguardPeakKiB));
    agentCpu.push_back(agent->cpuMilliseconds);
  }
  std::remove(configPath.c_str());
  if (agentTimes.empty()) {
    return 1;
  }
  double agentMedian = median(agentTimes);
  double setconfMedian = median(setconfTimes);
  result(prefix + "_runs", static_cast<double>(agentTimes.size()));
  result(prefix + "_agent_ms", agentMedian);
  result(prefix + "_setconf_ms", setconfMedian);
  result(prefix + "_ratio", agentMedian / setconfMedian);
  result(prefix + "_agent_cpu_ms", median(agentCpu));
  result(prefix + "_agent_hwm_kib", static_cast<double>(peak));
  result(prefix + "_wireguard_go_hwm_kib", static_cast<double>(wireguardPeak));
  return failures == 0 ? 0 : 1;
}

}  // namespace mesh::bench
