// Keeps the service manager informed, when it asked to be (NOTIFY_SOCKET): the status line kept
// current, "READY=1" once the first registration reply's address is on the interface, the
// watchdog's "WATCHDOG=1" only while the client's tasks are alive, and "STOPPING=1" at shutdown.
// Without NOTIFY_SOCKET nothing is started and nothing is sent.
#pragma once

#include "client/client.h"

#include <atomic>
#include <string>

namespace mesh::frontend {

class ServiceNotifier {
 public:
  // Sends the first status line and starts the notifier's thread. Call it before Start: the
  // watchdog is fed while the first dial runs (up to 45 seconds; the start timeout bounds it).
  ServiceNotifier(client::Client& agent, std::string controllerAddr, std::string interfaceName);
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Start has returned: from now on the watchdog is fed only while the client's tasks are alive.
  void started();
  // Shutdown has begun.
  void stopping();

 private:
  void run();

  client::Client& agent_;
  std::string controllerAddr_;
  std::string interfaceName_;
  std::atomic<bool> started_{false};
};

}  // namespace mesh::frontend
