// "Run this on the strand and wait for its result": how the public calls of the connection reach
// the I/O thread that owns the stream. Internal to the module.
#pragma once

#include "errors/result.h"

#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace mesh::websocket {

// The waiting caller's side of one call, handed to the work on the strand. Calling it once (there
// or in a completion handler the work started) gives the caller its result. When every copy is
// dropped without a call, because a handler threw (only running out of memory can make one
// throw), the call fails instead of waiting for ever.
template <typename T>
class Finish {
 public:
  Finish() : promise_(std::make_shared<std::promise<T>>()) {}

  void operator()(T result) const { promise_->set_value(std::move(result)); }

  std::future<T> future() const { return promise_->get_future(); }

 private:
  std::shared_ptr<std::promise<T>> promise_;
};

inline constexpr std::string_view kAbandonedCall = "websocket: connection failed: out of memory";

// Posts `work(Finish<T>)` to the strand and blocks until the result is given. T is a Result, so an
// abandoned call can be the failure `abandoned`.
template <typename T, typename Strand, typename Work>
T callOnStrand(const Strand& strand, Work&& work, std::string_view abandoned = kAbandonedCall) {
  try {
    Finish<T> finish;
    auto future = finish.future();
    boost::asio::post(strand,
                      [finish = std::move(finish), work = std::forward<Work>(work)]() mutable {
                        work(std::move(finish));
                      });
    return future.get();
  } catch (const std::future_error&) {
    return Error(std::string(abandoned));
  } catch (const std::bad_alloc&) {
    return Error(std::string(abandoned));
  }
}

}  // namespace mesh::websocket
