// Figure: a "subnet_update" with R active routes on a device with 3 peers. The agent's time runs
// from sending the update to the handling of a marker message sent right behind it; the
// comparison runs the same `ip route del`/`ip route add` commands (the withdrawals of the routes
// installed before, then every subnet via every peer, duplicates refused) from a shell script.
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

int installedCount() {
  std::istringstream table(testsupport::shellOutput("ip -4 route show"));
  std::string line;
  int count = 0;
  while (std::getline(table, line)) {
    count += line.starts_with("10.1") && line.find(" via 192.0.2.") != std::string::npos;
  }
  return count;
}

}  // namespace

int subnetRoutesBench(int routes, int runs) {
  if (testsupport::shell("ip link add lan0 type veth peer name lan1 && ip link set lan1 up && "
                         "ip link set lan0 up && ip addr add 192.0.2.1/24 dev lan0") != 0) {
    note("cannot set up the test network");
    return 1;
  }
  testsupport::WireGuardGo wireguard(testsupport::uniqueInterfaceName("wgr"), "silent");
  fixtures::ControllerFixture controller;
  testsupport::AgentProcess agent(
      {"-controller", controller.address(), "-name", "bench", "-interface", wireguard.name()});
  auto conn = controller.waitForConnection(10s);
  if (!wireguard.ready() || !conn || !conn->nextMessage(10s)) {
    note("the agent did not register");
    return 1;
  }
  std::vector<BenchPeer> peers = benchPeers(3);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    peers[i].endpoint = kGateways[i] + ":51820";
  }
  conn->sendText(registerReply(peers));
  std::size_t mark = 0;
  auto handled = [&](const std::string& text) {
    std::size_t index = 0;
    bool seen = agent.waitForLine(text, 120s, mark, &index).has_value();
    mark = index + 1;
    return seen;
  };
  const std::string marker = R"({"type":"marker"})";
  const std::string update = subnetUpdate(routes);
  conn->sendText(marker);
  if (!handled("Unknown message type: marker")) {
    note("the agent did not handle the registration reply");
    return 1;
  }
  // The first update installs; every later one withdraws and installs again.
  conn->sendText(update);
  conn->sendText(marker);
  if (!handled("Unknown message type: marker") || installedCount() != routes) {
    note(fmt::format("the first update installed {} routes", installedCount()));
    return 1;
  }
  std::string scriptPath = fmt::format("/tmp/agent_bench_routes_{}.sh", getpid());
  std::vector<double> agentTimes;
  std::vector<double> shellTimes;
  for (int round = 0; round < runs; ++round) {
    auto start = Clock::now();
    conn->sendText(update);
    conn->sendText(marker);
    if (!handled("Unknown message type: marker")) {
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
