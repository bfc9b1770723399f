#include "client_linux/run_client.h"

#include "client/client.h"
#include "client_linux/instance_lock.h"
#include "client_linux/service_notifier.h"
#include "client_linux/startup.h"
#include "client_linux/subnet_list.h"
#include "logger/log.h"
#include "websocket/controller_url.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mesh::frontend {
namespace {

// The write end of the pipe on which the signal handler reports an arriving stop signal. The
// pipe holds the signal until the main task takes it.
int stopSignalPipe = -1;

void onStopSignal(int /*number*/) {
  int saved = errno;
  char byte = 1;
  (void)!write(stopSignalPipe, &byte, 1);
  errno = saved;
}

// From here on SIGINT and SIGTERM no longer end the process by their default action; they are
// reported on the returned descriptor instead.
int listenForStopSignals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    fatal("Failed to listen for signals: cannot create a pipe");
  }
  stopSignalPipe = fds[1];
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return fds[0];
}

void waitForStopSignal(int fd) {
  pollfd watch{fd, POLLIN, 0};
  while (true) {
    char byte;
    if (read(fd, &byte, 1) == 1) {
      return;
    }
    poll(&watch, 1, -1);
  }
}

}  // namespace

[[noreturn]] void runClient(const Options& options) {
  if (auto url = websocket::controllerUrl(options.controller); !url.ok()) {
    fatal("Invalid controller address: " + url.error().message());
  }
  if (!claimInterface(options.interface)) {
    fatal(fmt::format("Another agent is already running for interface {}", options.interface));
  }
  auto created = client::New(options.controller, options.name, options.interface);
  if (!created.ok()) {
    fatal("Failed to create client: " + created.error().message());
  }
  client::Client& agent = **created;

  if (options.subnetRouter) {
    if (options.subnets.empty()) {
      fatal("Subnets are required when subnet router mode is enabled (use -subnets flag)");
    }
    std::vector<std::string> subnets = splitSubnets(options.subnets);
    agent.SetSubnetRouter(subnets);
    log::printf("Subnet router mode enabled, advertising: {}", log::listText(subnets));
  }

  ServiceNotifier notifier(agent, options.controller, options.interface);
  auto started = agent.Start();
  if (!started.ok()) {
    fatal("Failed to start client: " + started.error().message());
  }
  notifier.started();
  log::printf("Linux client started, connected to {}", options.controller);
  log::printf("Node name: {}", options.name);
  if (options.subnetRouter) {
    log::line("Subnet router mode: enabled");
  }

  int signals = listenForStopSignals();
  waitForStopSignal(signals);
  log::line("Shutting down Linux client...");
  notifier.stopping();
  agent.Stop();
  // The tasks are not waited for: the process ends here, whatever they are doing.
  std::_Exit(0);
}

}  // namespace mesh::frontend
