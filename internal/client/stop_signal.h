// A one-shot signal: set once, stays set. One task tests it without waiting, another waits on it
// beside its ticker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mesh::client {

class StopSignal {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }

  bool isSet() {
    std::lock_guard lock(mutex_);
    return set_;
  }

  // Waits until the signal is set or the deadline passes; true when set.
  template <typename Clock, typename Duration>
  bool waitUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return set_; });
  }

  // Waits until the signal is set or `done()` holds; true when set. `done` is asked under the
  // signal's lock, and again after every wake(): a clock other than the steady one calls wake()
  // when its time moves.
  template <typename Done>
  bool waitFor(Done done) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return set_ || done(); });
    return set_;
  }

  void wake() {
    // Under the lock: a waiter that has just found `done` false is already waiting when told.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace mesh::client
