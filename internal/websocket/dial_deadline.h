// The one deadline of a dial (name resolution, TCP, proxy tunnel, opening handshake). When it
// passes, the step in flight is cancelled, and every step that ends from then on ends with
// timed_out, which the dial's error texts report as "i/o timeout". All of it runs on the
// connection's strand. Internal to the module.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <utility>

namespace mesh::websocket {

class DialDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  template <typename Executor>
  explicit DialDeadline(const Executor& executor) : timer_(executor) {}

  // `cancelPending` stops whatever step is in flight when the deadline passes.
  void start(Clock::time_point deadline, std::function<void()> cancelPending) {
    timer_.expires_at(deadline);
    timer_.async_wait(
        [this, cancelPending = std::move(cancelPending)](const boost::system::error_code& error) {
          // A firing already queued when the dial ended must not touch the finished connection.
          if (error || stopped_) return;
          passed_ = true;
          cancelPending();
        });
  }

  // Called once the dial has ended, successfully or not.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

  bool passed() const { return passed_; }

  // How a step's completion counts for the dial.
  boost::system::error_code outcome(const boost::system::error_code& error) const {
    return passed_ ? boost::system::error_code(boost::asio::error::timed_out) : error;
  }

 private:
  boost::asio::steady_timer timer_;
  bool passed_ = false;
  bool stopped_ = false;
};

}  // namespace mesh::websocket
