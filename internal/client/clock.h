// The client's time: what the time is, the pause before a reconnection and the update task's wait
// for its next tick or the stop signal. On a real host the steady clock (steadyClock); in-process
// tests hand in a clock that they move by hand, so that the 5-second pause and the 30-second
// schedule run without waiting for them.
#pragma once

#include "client/stop_signal.h"

#include <chrono>
#include <memory>

namespace mesh::client {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual TimePoint now() = 0;
  // Waits for the whole of `pause`; nothing cuts it short.
  virtual void sleepFor(Duration pause) = 0;
  // Waits until `stop` is set or `deadline` has come; true when `stop` is set.
  virtual bool waitUntil(StopSignal& stop, TimePoint deadline) = 0;
};

// The steady clock, shared by every client that is given no other.
std::shared_ptr<Clock> steadyClock();

}  // namespace mesh::client
