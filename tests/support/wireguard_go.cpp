/*
 * Runs a wireguard-go process for one interface, on the host or inside a network namespace, and
 * waits until its control socket accepts a connection. Both constructors share one start routine,
 * which leaves either the ready flag or an error text behind. Stopping may be repeated, because it
 * does nothing once the process object is gone.
 */
#include "support/wireguard_go.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/host.h"

namespace mesh::testsupport {
namespace {

// Connecting proves more than the file's existence: a socket file without a listener refuses the
// connection.
bool socketAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

std::string uniqueInterfaceName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  // Linux interface names hold at most 15 characters. Prefix "wgt" in process 4242 gives
  // "wgt4242x0", then "wgt4242x1"; the prefix must be short enough for the counter to survive the
  // cut.
  return (std::string(prefix) + std::to_string(::getpid()) + "x" + std::to_string(counter++))
      .substr(0, 15);
}

std::string socketPath(const std::string& interfaceName) {
  return "/var/run/wireguard/" + interfaceName + ".sock";
}

WireGuardGo::WireGuardGo(std::string interfaceName, const std::string& logLevel)
    : name_(std::move(interfaceName)) {
  start({"wireguard-go", "-f", name_}, logLevel);
}

WireGuardGo::WireGuardGo(const TestNamespace& ns, std::string interfaceName)
    : name_(std::move(interfaceName)) {
  start({"ip", "netns", "exec", ns.name(), "wireguard-go", "-f", name_}, "error");
}

void WireGuardGo::start(std::vector<std::string> argv, const std::string& logLevel) {
  // A socket left by an earlier run that was killed would answer nothing.
  ::unlink(socketPath(name_).c_str());
  process_ = std::make_unique<ChildProcess>(LaunchOptions{
      .argv = std::move(argv),
      .environment = {"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=" + logLevel},
  });
  if (!process_->started()) {
    startError_ = "cannot start wireguard-go: " + process_->startError();
    process_.reset();
    return;
  }
  // Start-up takes a few milliseconds; the socket appears last.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (socketAnswers(socketPath(name_))) {
      ready_ = true;
      return;
    }
    // A zero timeout only polls, so a process that died early is reported at once.
    if (process_->waitStatus(std::chrono::milliseconds(0))) {
      process_.reset();
      startError_ = "wireguard-go for " + name_ + " ended at start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process is still held here, and stop() ends it later.
  startError_ = "the socket of " + name_ + " did not appear";
}

WireGuardGo::~WireGuardGo() { stop(); }

void WireGuardGo::kill(int signal) {
  if (process_) {
    process_->signal(signal);
  }
}

void WireGuardGo::stop() {
  if (!process_) {
    return;
  }
  process_->signal(SIGTERM);
  if (!process_->waitStatus(std::chrono::seconds(5))) {
    // After SIGKILL the process cannot remove its own socket file, so that is done here once it
    // has been reaped.
    process_->signal(SIGKILL);
    process_->waitStatus();
    ::unlink(socketPath(name_).c_str());
  }
  process_.reset();
  ready_ = false;
}

}  // namespace mesh::testsupport
