// The cost of TLS for the agent: start-up to the registration frame and idle memory after
// registering with 10 peers, over ws:// and over wss:// (a CA made for the run, the agent trusting
// only it), side by side. The start-ups of the two kinds alternate, so that both share whatever
// load the machine has.
#include <fmt/format.h>

#include <map>
#include <thread>

#include "bench_support.h"
#include "benches.h"
#include "controller_server/controller_server.h"
#include "support/agent_process.h"
#include "support/test_pki.h"
#include "support/wireguard_go.h"

namespace mesh::bench {

using namespace std::chrono_literals;

namespace {

struct Kind {
  std::string name;  // "ws" or "wss"
  controller_server::ControllerServer& controller;
  std::string url;
  std::vector<std::string> env;
};

// Exec to the registration frame, in milliseconds; negative when the agent did not register.
double startupOnce(const Kind& kind) {
  auto start = Clock::now();
  testsupport::AgentProcess agent(
      {"-controller", kind.url, "-name", "bench", "-interface", "wgstart0"}, kind.env);
  auto conn = kind.controller.waitForConnection(10s);
  if (!conn || !conn->nextMessage(10s)) return -1;
  return millisecondsSince(start);
}

// VmRSS and RssAnon in KiB after registering with 10 peers.
bool idleMemory(const Kind& kind) {
  testsupport::WireGuardGo wireguard(testsupport::uniqueInterfaceName("wgt"), "silent");
  testsupport::AgentProcess agent(
      {"-controller", kind.url, "-name", "bench", "-interface", wireguard.name()}, kind.env);
  auto conn = kind.controller.waitForConnection(10s);
  if (!wireguard.ready() || !conn || !conn->nextMessage(10s)) return false;
  conn->sendText(registerReply(benchPeers(10)));
  if (!agent.waitForLine("WireGuard interface", 30s)) return false;
  std::this_thread::sleep_for(2s);
  result("tls_idle_" + kind.name + "_rss_kib",
         static_cast<double>(statusKiB(agent.pid(), "VmRSS")));
  result("tls_idle_" + kind.name + "_rss_anon_kib",
         static_cast<double>(statusKiB(agent.pid(), "RssAnon")));
  for (const MappingMemory& mapping : memoryByMapping(agent.pid())) {
    note(fmt::format("{}: {} KiB resident, {} KiB private dirty in {}", kind.name, mapping.rssKiB,
                     mapping.privateDirtyKiB, mapping.name));
  }
  return true;
}

}  // namespace

int tlsBench(int runs) {
  testsupport::TestPki pki;
  const auto server = pki.issue("server", testsupport::forHosts({}, {"127.0.0.1"}));
  controller_server::ControllerServer plain;
  controller_server::ControllerOptions options;
  options.tls.emplace();
  options.tls->certFile = server.certFile;
  options.tls->keyFile = server.keyFile;
  controller_server::ControllerServer secure(options);
  const std::vector<Kind> kinds = {
      {"ws", plain, plain.address(), {}},
      {"wss", secure, "wss://" + secure.address(), {"MESH_CONTROLLER_CA=" + pki.caFile()}}};

  std::map<std::string, std::vector<double>> times;
  for (int round = 0; round < runs; ++round) {
    for (const Kind& kind : kinds) {
      const double ms = startupOnce(kind);
      if (ms < 0) {
        note("the agent did not register over " + kind.name);
        return 1;
      }
      times[kind.name].push_back(ms);
    }
  }
  for (const Kind& kind : kinds) {
    result("tls_startup_" + kind.name + "_ms", median(times[kind.name]));
    if (!idleMemory(kind)) {
      note("the agent did not register and configure its interface over " + kind.name);
      return 1;
    }
  }
  result("tls_startup_runs", runs);
  return 0;
}

}  // namespace mesh::bench
