#include "client/client.h"
#include "client/ticker.h"
#include "jsonwire/jsonwire.h"
#include "logger/log.h"

#include <chrono>
#include <new>
#include <random>

namespace mesh::client {

void Client::updateRoutine() {
  Ticker ticker(clock->now(), timing.updatePeriod);
  // When the stop signal and a tick are ready together, either is taken with the same chance.
  std::minstd_rand coin(static_cast<unsigned>(clock->now().time_since_epoch().count()));
  while (true) {
    const auto now = clock->now();
    updateHeartbeat.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    bool stopped = clock->waitUntil(stopChan, ticker.nextDue(now));
    bool tick = ticker.take(clock->now());
    if (stopped && (!tick || coin() % 2 == 0)) {
      return;
    }
    if (tick) {
      sendUpdate();
    }
  }
}

void Client::sendUpdate() {
  // Running out of memory fails this update, not the update task.
  try {
    std::lock_guard lock(mu);
    if (nodeID.empty()) {
      return;
    }
    types::UpdateRequest request;
    request.NodeID = nodeID;
    auto written = conn->writeText(jsonwire::marshalUpdate(request));
    // A write that ends because Stop closed the connection is the shutdown, not a failure.
    if (!written.ok() && !stopChan.isSet()) {
      log::printf("Failed to send update: {}", written.error().message());
    }
  } catch (const std::bad_alloc&) {
    log::line("Failed to send update: out of memory");
  }
}

}  // namespace mesh::client
