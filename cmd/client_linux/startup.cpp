#include "client_linux/startup.h"

#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>

#include "logger/log.h"

namespace mesh::frontend {

void fatal(std::string_view message) {
  log::line(message);
  // Other tasks may be running: end without static destructors racing them.
  std::_Exit(1);
}

namespace {

// A handler rather than SIG_IGN: an ignored signal would stay ignored in the `ip` and `sysctl`
// children, a handler goes back to the default at exec.
void ignoreSignal(int /*number*/) {}

}  // namespace

void prepareProcess() {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(SIGCHLD, &defaultAction, nullptr);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGCHLD);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &signals, nullptr);
  // The agent has nothing to reload or dump: a habitual `kill -HUP` (or USR1, USR2) must not end
  // it, which the service manager would count as a clean exit.
  struct sigaction ignoreAction {};
  ignoreAction.sa_handler = ignoreSignal;
  sigemptyset(&ignoreAction.sa_mask);
  ignoreAction.sa_flags = SA_RESTART;
  for (int number : {SIGHUP, SIGUSR1, SIGUSR2}) {
    sigaction(number, &ignoreAction, nullptr);
  }
  // The private key lives in this process's memory only; a core file must not hold it.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void warnIfNotRoot(uid_t effectiveUserId) {
  if (effectiveUserId != 0) {
    log::line("Warning: Not running as root. Some features may not work.");
    log::line("For full functionality, please run with sudo.");
  }
}

}  // namespace mesh::frontend
