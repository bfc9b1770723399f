// Runs the asynchronous steps of a dial (resolve, connect, proxy tunnel, opening handshake) one
// after another on the dialing thread, all under one deadline. Internal to the module.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <optional>

namespace mesh::websocket {

class StepRunner {
 public:
  using Clock = std::chrono::steady_clock;

  StepRunner(boost::asio::io_context& context, Clock::time_point deadline)
      : context_(context), deadline_(deadline) {}

  // `start(done)` begins one asynchronous operation whose completion handler calls
  // done(error_code) exactly once. Runs the context until then. When the deadline passes first,
  // `cancel()` is called, the operation is drained, and the result is timed_out.
  template <typename Start, typename Cancel>
  boost::system::error_code run(Start&& start, Cancel&& cancel) {
    std::optional<boost::system::error_code> result;
    start([&result](boost::system::error_code error) { result = error; });
    while (!result) {
      context_.restart();
      if (context_.run_one_until(deadline_) > 0 || result) continue;
      if (Clock::now() < deadline_) {
        // Out of work without an answer: the operation was never started.
        return boost::asio::error::operation_aborted;
      }
      timedOut_ = true;
      cancel();
      while (!result) {
        context_.restart();
        if (context_.run_one() == 0) break;
      }
      return boost::asio::error::timed_out;
    }
    return *result;
  }

  bool timedOut() const { return timedOut_; }

 private:
  boost::asio::io_context& context_;
  Clock::time_point deadline_;
  bool timedOut_ = false;
};

}  // namespace mesh::websocket
