// Applies 10 000 peers (one /32 allowed IP, an IPv4 endpoint, keepalive 25 each) to a fresh
// wireguard-go interface through the device-configuration client, and the same peers with
// `wg setconf` to another fresh interface; prints the medians of a few runs and their ratio.
// Creating a peer inside wireguard-go dominates both, so the ratio shows what the client adds.
//
//   wgctrl_bench [peers] [runs]      (root; wireguard-go and wg in PATH)
#include "support/host.h"
#include "support/peer_lists.h"
#include "support/test_keys.h"
#include "support/wireguard_go.h"
#include "wgctrl/uapi_protocol.h"
#include "wgctrl/wgctrl.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace mesh::wgctrl {
namespace {

using Clock = std::chrono::steady_clock;

Config benchConfig(std::uint32_t peers) {
  Config config;
  config.peers.reserve(peers);
  for (std::uint32_t i = 0; i < peers; ++i) {
    PeerConfig peer;
    peer.publicKey = testsupport::testKey(i);
    netaddr::UDPAddr endpoint;
    endpoint.ip = netaddr::parseIP(fmt::format("198.18.{}.{}", i / 250, i % 250 + 1));
    endpoint.port = 51820;
    peer.endpoint = endpoint;
    peer.persistentKeepaliveSeconds = 25;
    auto prefix =
        netaddr::parseCIDR(fmt::format("10.{}.{}.{}/32", (i >> 16) & 255, (i >> 8) & 255, i & 255));
    if (prefix.ok()) peer.allowedIPs.push_back(*prefix);
    config.peers.push_back(std::move(peer));
  }
  return config;
}

// Both sides must have put every peer in place.
std::string checkPeers(Client& client, const std::string& name, std::uint32_t peerCount) {
  auto device = client.device(name);
  if (!device.ok()) return device.error().message();
  if (device->peers.size() != peerCount) {
    return fmt::format("{} has {} peers, not {}", name, device->peers.size(), peerCount);
  }
  return {};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace
}  // namespace mesh::wgctrl

int main(int argc, char** argv) {
  using namespace mesh::wgctrl;
  std::uint32_t peerCount = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 10000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (peerCount == 0 || runs <= 0) {
    std::fprintf(stderr, "usage: wgctrl_bench [peers] [runs]\n");
    return 2;
  }

  mesh::testsupport::TestNamespace ns;
  if (!ns.ok()) {
    std::fprintf(stderr, "cannot make a network namespace\n");
    return 1;
  }
  auto opened = Client::open();
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  auto& client = *opened;
  Config config = benchConfig(peerCount);
  std::string confPath = fmt::format("/tmp/wgctrl-bench-{}.conf", ::getpid());
  std::ofstream(confPath) << mesh::testsupport::toSetconf(config);

  std::vector<double> moduleTimes;
  std::vector<double> setconfTimes;
  auto measureClient = [&] {
    mesh::testsupport::WireGuardGo wg(ns, mesh::testsupport::uniqueInterfaceName("wgb"));
    if (!wg.ready()) return wg.startError();
    auto start = Clock::now();
    auto configured = client->configureDevice(wg.name(), config);
    moduleTimes.push_back(millisecondsSince(start));
    if (!configured.ok()) return "client: " + configured.error().message();
    return checkPeers(*client, wg.name(), peerCount);
  };
  auto measureSetconf = [&] {
    mesh::testsupport::WireGuardGo wg(ns, mesh::testsupport::uniqueInterfaceName("wgb"));
    if (!wg.ready()) return wg.startError();
    auto start = Clock::now();
    auto set = mesh::testsupport::runCommand({"wg", "setconf", wg.name(), confPath});
    setconfTimes.push_back(millisecondsSince(start));
    if (set.exitStatus != 0) return fmt::format("wg setconf: exit status {}", set.exitStatus);
    return checkPeers(*client, wg.name(), peerCount);
  };
  std::string failure;
  for (int run = 0; run < runs && failure.empty(); ++run) {
    // A fresh interface for each measurement (wireguard-go keeps the memory of old peers), and
    // the order alternates so that neither side always follows the other's teardown.
    if (run % 2 == 0) {
      failure = measureClient();
      if (failure.empty()) failure = measureSetconf();
    } else {
      failure = measureSetconf();
      if (failure.empty()) failure = measureClient();
    }
    if (failure.empty()) {
      std::printf("run %d: client %.1f ms, wg setconf %.1f ms\n", run + 1, moduleTimes.back(),
                  setconfTimes.back());
      std::fflush(stdout);
    }
  }
  std::remove(confPath.c_str());
  (void)client->close();

  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  // The client's own share: building the request text (the rest is the socket and the server).
  std::vector<double> encodeTimes;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    std::string request = uapi::encodeSetRequest(config);
    encodeTimes.push_back(millisecondsSince(start));
    if (request.empty()) return 1;
  }
  std::printf("encoding the request of %u peers: median %.2f ms\n", peerCount, median(encodeTimes));
  double moduleMedian = median(moduleTimes);
  double setconfMedian = median(setconfTimes);
  std::printf("%u peers, median of %d runs: client %.1f ms, wg setconf %.1f ms, ratio %.3f\n",
              peerCount, runs, moduleMedian, setconfMedian, moduleMedian / setconfMedian);
  return 0;
}
