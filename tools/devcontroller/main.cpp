// devcontroller: a small controller for demos and system tests. Agents dial ws://ADDR:PORT/ws, or
// wss://ADDR:PORT/ws when it serves TLS.
#include "devcontroller/controller_loop.h"
#include "devcontroller/options.h"
#include "devcontroller/registry.h"
#include "logger/log.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// Global because a signal handler receives nothing but the signal number. The controller loop and
// its threads poll it.
std::atomic<bool> stopRequested{false};

// Does no more than an atomic store: a handler can interrupt any code, so it must not log,
// allocate or take a lock.
extern "C" void requestStop(int) { stopRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
  using namespace mesh::devcontroller;
  auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "devcontroller: %s\n%s", options.error().message().c_str(), kUsage);
    // Exit codes: 2 for bad arguments, 1 when the server cannot start, 0 for help and for a stop
    // by signal.
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stderr);
    return 0;
  }

  // Installed before the server exists, so a signal during startup is kept in the flag and makes
  // the loop end as soon as it runs.
  struct sigaction action = {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::optional<mesh::controller_server::TlsServerOptions> tls;
  // The certificate alone decides between wss and ws: without one, tls stays empty and the key and
  // client CA are not passed on.
  if (!options->tlsCert.empty()) {
    tls.emplace();
    tls->certFile = options->tlsCert;
    tls->keyFile = options->tlsKey;
    tls->clientCaFile = options->clientCa;
  }
  mesh::controller_server::ControllerServer server(
      {.address = options->listenAddress, .port = options->listenPort, .path = "/ws", .tls = tls});
  if (!server.tlsReady()) return 1;  // the reason is on stderr
  // Listening again is a no-op when the first attempt worked; otherwise it fails again.
  if (!server.startListening()) {
    mesh::log::printf("Cannot listen on {}", server.address());
    return 1;
  }
  mesh::log::printf("Development controller listening on {}://{}/ws", tls ? "wss" : "ws",
                    server.address());
  if (tls && !tls->clientCaFile.empty()) {
    mesh::log::printf("Client certificates required, signed by {}", tls->clientCaFile);
  }
  for (const auto& endpoint : options->endpoints) {
    mesh::log::printf("Endpoint of {}: {}", endpoint.nodeName, endpoint.endpoint);
  }

  // The loop keeps references to the server and the registry, so both must be declared before it.
  // Its run joins the threads it started before it returns, so none of them uses either object
  // afterwards.
  Registry registry(options->endpoints);
  ControllerLoop loop(server, registry);
  loop.run(stopRequested);
  mesh::log::printf("Development controller stopped");
  return 0;
}
