// The update schedule: ticks fall at start + k*period. At most one tick that fell due waits to be
// taken; ticks falling due while one waits are dropped, and a slow send never shifts the schedule.
#pragma once

#include <chrono>

namespace mesh::client {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  Ticker(Clock::time_point start, Clock::duration period)
      : period_(period), next_(start + period) {}

  // True when a tick is due at `now`; taking it clears it.
  bool take(Clock::time_point now) {
    advance(now);
    bool due = pending_;
    pending_ = false;
    return due;
  }

  // When the next tick falls due (now, if one is waiting).
  Clock::time_point nextDue(Clock::time_point now) {
    advance(now);
    return pending_ ? now : next_;
  }

 private:
  void advance(Clock::time_point now) {
    if (next_ <= now) {
      pending_ = true;
      auto missed = (now - next_) / period_;
      next_ += (missed + 1) * period_;
    }
  }

  Clock::duration period_;
  Clock::time_point next_;
  bool pending_ = false;
};

}  // namespace mesh::client
