#include "client/clock.h"

#include <thread>

namespace mesh::client {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(Duration pause) override { std::this_thread::sleep_for(pause); }
  bool waitUntil(StopSignal& stop, TimePoint deadline) override { return stop.waitUntil(deadline); }
};

}  // namespace

std::shared_ptr<Clock> steadyClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace mesh::client
