// Figure: how much the agent's peak resident memory (VmHWM) grows while it takes one large
// message, against the message's size. Each message goes to a fresh agent that has registered
// and holds no interface, so the figure is the decoding and the building of the device request,
// not a device's reply. Two messages: a "peers" list of zeros (no element is a peer) and a list
// of valid peers of about the same number of bytes as asked.
#include <fmt/format.h>

#include <string>

#include "bench_support.h"
#include "benches.h"
#include "controller_server/controller_server.h"
#include "support/agent_process.h"

namespace mesh::bench {

using namespace std::chrono_literals;

namespace {

// A "peers" message whose payload is `bytes` of "[0,0,...]".
std::string zerosMessage(std::size_t bytes) {
  std::string list(bytes | 1, ',');  // odd: "[" + n zeros with n - 1 commas + "]"
  list.front() = '[';
  for (std::size_t i = 1; i + 1 < list.size(); i += 2) {
    list[i] = '0';
  }
  list.back() = ']';
  return R"({"type":"peers","payload":)" + list + "}";
}

// The agent's peak growth in KiB for one message; -1 when a step failed.
long peakGrowthKiB(const std::string& message, const std::string& outcome) {
  controller_server::ControllerServer controller;
  testsupport::AgentProcess agent(
      {"-controller", controller.address(), "-name", "bench", "-interface", "wgnone0"});
  auto conn = controller.waitForConnection(10s);
  if (!conn || !conn->nextMessage(10s) || !agent.waitForLine("Node name: ", 10s)) {
    note("the agent did not register");
    return -1;
  }
  long before = statusKiB(agent.pid(), "VmHWM");
  std::size_t mark = agent.lineCount();
  conn->sendText(message);
  if (!agent.waitForLine(outcome, 600s, mark)) {
    note(fmt::format("no line \"{}\" after the message", outcome));
    return -1;
  }
  return statusKiB(agent.pid(), "VmHWM") - before;
}

}  // namespace

int messageMemoryBench(std::size_t zeroBytes, std::size_t peerBytes) {
  std::string zeros = zerosMessage(zeroBytes);
  // The device request is never sent: no interface has the name.
  long zerosGrowth = peakGrowthKiB(zeros, "Failed to update WireGuard peers");
  note(fmt::format("{}-byte list of zeros: VmHWM grew by {} KiB", zeros.size(), zerosGrowth));

  // Peers of about 164 bytes each in the message.
  std::string peers = peersMessage(benchPeers(static_cast<int>(peerBytes / 164)));
  long peersGrowth = peakGrowthKiB(peers, "Failed to update WireGuard peers");
  note(fmt::format("{}-byte list of peers: VmHWM grew by {} KiB", peers.size(), peersGrowth));
  if (zerosGrowth < 0 || peersGrowth < 0) {
    return 1;
  }
  result("zeros_message_bytes", static_cast<double>(zeros.size()));
  result("zeros_growth_kib", static_cast<double>(zerosGrowth));
  result("peers_message_bytes", static_cast<double>(peers.size()));
  result("peers_growth_kib", static_cast<double>(peersGrowth));
  return 0;
}

}  // namespace mesh::bench
