// Figures of the subnet refresh. The agent's time runs from sending a "subnet_update" to the
// handling of a marker message sent right behind it.
//
// routes: R active routes on a device with 3 peers, none a subnet router; the comparison runs the
// same `ip route del`/`ip route add` commands (the withdrawals of the routes installed before,
// then every subnet via every peer, duplicates refused) from a shell script.
//
// refresh: R active routes on a device with P peers, every one with an endpoint, the middle one
// the subnet router of every route's subnet; so each refresh runs the same R withdrawals and R
// additions via that router, and what else it costs is the agent's own work, above all reading
// the device. Run against an older agent binary (MESH_AGENT_BINARY) for the figure before.
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench_support.h"
#include "benches.h"
#include "controller_server/controller_server.h"
#include "support/agent_process.h"
#include "support/host.h"
#include "support/wireguard_go.h"

namespace mesh::bench {

using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kGateways = {"192.0.2.7", "192.0.2.8", "192.0.2.9"};

std::string subnet(int index) {
  return fmt::format("10.{}.{}.0/24", 100 + index / 256, index % 256);
}

std::string subnetUpdate(int routes) {
  std::string out = R"({"type":"subnet_update","payload":{"subnet_routes":[)";
  for (int i = 0; i < routes; ++i) {
    out += fmt::format(
        R"({}{{"node_id":"node-{}","node_name":"gw-{}","subnets":["{}"],"active":true}})",
        i > 0 ? "," : "", i, i, subnet(i));
  }
  return out + "]}}";
}

// The shell's round: withdraw the routes installed now (as `ip route show` lists them), then add
// every subnet via every gateway in order.
std::string shellRound(int routes) {
  std::string script;
  std::istringstream table(testsupport::shellOutput("ip -4 route show"));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::string prefix, via, gateway;
    words >> prefix >> via >> gateway;
    if (prefix.starts_with("10.1") && via == "via") {
      script += fmt::format("ip route del {} via {}\n", prefix, gateway);
    }
  }
  for (int i = 0; i < routes; ++i) {
    for (const auto& gateway : kGateways) {
      script += fmt::format("ip route add {} via {} 2>/dev/null\n", subnet(i), gateway);
    }
  }
  return script;
}

// The routes to the benchmark's subnets via a gateway whose text starts with `via`.
int installedCount(const std::string& via = "192.0.2.") {
  std::istringstream table(testsupport::shellOutput("ip -4 route show"));
  std::string line;
  int count = 0;
  while (std::getline(table, line)) {
    count += line.starts_with("10.1") && line.find(" via " + via) != std::string::npos;
  }
  return count;
}

// The agent on the interface, its controller connection once it has registered, and its log read
// forward from a mark.
struct BenchAgent {
  explicit BenchAgent(const std::string& interfaceName)
      : process(
            {"-controller", controller.address(), "-name", "bench", "-interface", interfaceName}),
        conn(controller.waitForConnection(10s)),
        registered(conn && conn->nextMessage(10s)) {}

  controller_server::ControllerServer controller;
  testsupport::AgentProcess process;
  std::shared_ptr<controller_server::ControllerConnection> conn;
  bool registered;
  std::size_t mark = 0;

  bool handled(const std::string& text) {
    std::size_t index = 0;
    bool seen = process.waitForLine(text, 120s, mark, &index).has_value();
    mark = index + 1;
    return seen;
  }
  // Sends the message and a marker behind it; true once the agent has handled both.
  bool send(const std::string& message) {
    conn->sendText(message);
    conn->sendText(R"({"type":"marker"})");
    return handled("Unknown message type: marker");
  }
};

}  // namespace

int subnetRefreshBench(int routes, int peerCount, int runs) {
  // Every benchmark peer's endpoint (198.18.x.y) is on this directly connected network, so that a
  // route via any of them goes in.
  if (testsupport::shell("ip link add lan0 type veth peer name lan1 && ip link set lan1 up && "
                         "ip link set lan0 up && ip addr add 198.18.0.1/15 dev lan0") != 0) {
    note("cannot set up the test network");
    return 1;
  }
  testsupport::WireGuardGo wireguard(testsupport::uniqueInterfaceName("wgq"), "silent");
  BenchAgent agent(wireguard.name());
  if (!wireguard.ready() || !agent.registered) {
    note("the agent did not register");
    return 1;
  }
  std::vector<BenchPeer> peers = benchPeers(peerCount);
  BenchPeer& router = peers[peers.size() / 2];
  for (int i = 0; i < routes; ++i) {
    router.subnets.push_back(subnet(i));
  }
  // No keep-alive: wireguard-go stays quiet instead of greeting every endpoint.
  for (BenchPeer& peer : peers) {
    peer.keepAlive = 0;
  }
  const std::string routerAddress = router.endpoint.substr(0, router.endpoint.find(':'));
  if (!agent.send(registerReply(peers))) {
    note("the agent did not handle the registration reply");
    return 1;
  }
  // The first update installs; every later one withdraws and installs again.
  const std::string update = subnetUpdate(routes);
  if (!agent.send(update) || installedCount(routerAddress + " ") != routes) {
    note(fmt::format("the first update installed {} routes via the router {}",
                     installedCount(routerAddress + " "), routerAddress));
    return 1;
  }
  // A device read costs on both sides of the socket: the agent parses what wireguard-go writes.
  std::vector<double> times;
  std::vector<double> cpuTimes;
  std::vector<double> deviceCpuTimes;
  for (int round = 0; round < runs; ++round) {
    double cpuBefore = onCpuMilliseconds(agent.process.pid());
    double deviceCpuBefore = onCpuMilliseconds(wireguard.pid());
    auto start = Clock::now();
    if (!agent.send(update)) {
      note("the agent did not handle the update");
      return 1;
    }
    times.push_back(millisecondsSince(start));
    cpuTimes.push_back(onCpuMilliseconds(agent.process.pid()) - cpuBefore);
    deviceCpuTimes.push_back(onCpuMilliseconds(wireguard.pid()) - deviceCpuBefore);
    if (installedCount(routerAddress + " ") != routes) {
      note("the refresh left a different table");
      return 1;
    }
    note(fmt::format(
        "{} routes, {} peers, run {}: {:.1f} ms, on CPU: agent {:.1f} ms, wireguard-go {:.1f} ms",
        routes, peerCount, round + 1, times.back(), cpuTimes.back(), deviceCpuTimes.back()));
  }
  testsupport::shell("ip link del lan0");
  result("refresh_routes", routes);
  result("refresh_peers", peerCount);
  result("refresh_runs", runs);
  result("refresh_ms", median(times));
  result("refresh_agent_cpu_ms", median(cpuTimes));
  result("refresh_device_cpu_ms", median(deviceCpuTimes));
  return 0;
}

int subnetRoutesBench(int routes, int runs) {
  if (testsupport::shell("ip link add lan0 type veth peer name lan1 && ip link set lan1 up && "
                         "ip link set lan0 up && ip addr add 192.0.2.1/24 dev lan0") != 0) {
    note("cannot set up the test network");
    return 1;
  }
  testsupport::WireGuardGo wireguard(testsupport::uniqueInterfaceName("wgr"), "silent");
  BenchAgent agent(wireguard.name());
  if (!wireguard.ready() || !agent.registered) {
    note("the agent did not register");
    return 1;
  }
  std::vector<BenchPeer> peers = benchPeers(3);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    peers[i].endpoint = kGateways[i] + ":51820";
  }
  if (!agent.send(registerReply(peers))) {
    note("the agent did not handle the registration reply");
    return 1;
  }
  // The first update installs; every later one withdraws and installs again.
  const std::string update = subnetUpdate(routes);
  if (!agent.send(update) || installedCount() != routes) {
    note(fmt::format("the first update installed {} routes", installedCount()));
    return 1;
  }
  std::string scriptPath = fmt::format("/tmp/agent_bench_routes_{}.sh", getpid());
  std::vector<double> agentTimes;
  std::vector<double> shellTimes;
  for (int round = 0; round < runs; ++round) {
    auto start = Clock::now();
    if (!agent.send(update)) {
      note("the agent did not handle the update");
      return 1;
    }
    agentTimes.push_back(millisecondsSince(start) / routes);
    {
      std::ofstream out(scriptPath);
      out << shellRound(routes);
    }
    start = Clock::now();
    run({"sh", scriptPath});
    shellTimes.push_back(millisecondsSince(start) / routes);
    if (installedCount() != routes) {
      note("the shell round left a different table");
      return 1;
    }
    note(fmt::format("{} routes, run {}: agent {:.3f} ms/route, shell {:.3f} ms/route", routes,
                     round + 1, agentTimes.back(), shellTimes.back()));
  }
  std::remove(scriptPath.c_str());
  testsupport::shell("ip link del lan0");
  double agentMedian = median(agentTimes);
  double shellMedian = median(shellTimes);
  result("routes_agent_ms_per_route", agentMedian);
  result("routes_shell_ms_per_route", shellMedian);
  result("routes_ratio", agentMedian / shellMedian);
  return 0;
}

}  // namespace mesh::bench
