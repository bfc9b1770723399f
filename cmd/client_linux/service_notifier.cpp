#include "client_linux/service_notifier.h"

#include "sdnotify/sdnotify.h"
#include "version/version.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

namespace mesh::frontend {
namespace {

using namespace std::chrono_literals;

// How often the status line is compared with the last one sent; until the agent is ready, how
// often readiness is looked for (it delays `systemctl start` by at most that).
constexpr auto kStatusPeriod = 5s;
constexpr auto kReadinessPeriod = 100ms;
// How long after its tick the update task may stay away from its loop before it counts as wedged:
// it may wait in a write until the transport gives up on a dead controller (websocket::TcpLiveness,
// within 2 minutes).
constexpr auto kUpdateTaskStall = 150s;

}  // namespace

ServiceNotifier::ServiceNotifier(client::Client& agent, std::string controllerAddr,
                                 std::string interfaceName)
    : agent_(agent),
      controllerAddr_(std::move(controllerAddr)),
      interfaceName_(std::move(interfaceName)) {
  if (!sdnotify::enabled()) return;
  sdnotify::notify("STATUS=" + client::connectingLine(controllerAddr_, kVersion));
  try {
    // Never joined: the process ends with _Exit while it runs, as the client's tasks do.
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error&) {
    // Without the thread the start times out and the service manager restarts the agent.
  }
}

void ServiceNotifier::started() { started_.store(true); }

void ServiceNotifier::stopping() {
  if (sdnotify::enabled()) sdnotify::notify("STOPPING=1");
}

void ServiceNotifier::run() {
  const std::optional<std::chrono::microseconds> watchdog = sdnotify::watchdogInterval();
  // Fed four times per interval; each check of the I/O thread waits at most a quarter of it.
  const auto feedPeriod = watchdog
                              ? std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog / 4)
                              : std::chrono::milliseconds::max();
  const auto period = std::min<std::chrono::milliseconds>(kStatusPeriod, feedPeriod);
  auto nextFeed = std::chrono::steady_clock::now();
  bool ready = false;
  std::string sent;
  while (true) {
    try {
      const client::AgentStatus status = agent_.status();
      std::string line = client::statusLine(status, interfaceName_, kVersion);
      if (!started_.load()) {
        // The first dial is running: the line sent at construction stays.
      } else if (!ready && status.addressApplied) {
        ready = sdnotify::notify("READY=1\nSTATUS=" + line);
        if (ready) sent = line;
      } else if (line != sent) {
        if (sdnotify::notify("STATUS=" + line)) sent = std::move(line);
      }
      const auto now = std::chrono::steady_clock::now();
      if (watchdog && now >= nextFeed) {
        nextFeed = now + feedPeriod;
        // Until Start returns the main task is in the first dial, which its deadline bounds.
        if (!started_.load() || agent_.tasksAlive(feedPeriod, kUpdateTaskStall)) {
          sdnotify::notify("WATCHDOG=1");
        }
      }
    } catch (const std::exception&) {
      // Out of memory: this round is skipped; the watchdog notices if it lasts.
    }
    std::this_thread::sleep_for(
        ready ? period : std::min<std::chrono::milliseconds>(period, kReadinessPeriod));
  }
}

}  // namespace mesh::frontend
