// The transport (TCP, or TLS over it) under the WebSocket stream, with one correction to what Beast
// writes: Beast answers a close message that carried no status code with a close carrying 1000,
// while the controller must get back a close without a code. When told that such a close arrived,
// the socket turns Beast's masked two-byte close answer (which it is about to write) into the same
// frame with an empty payload. What it reads passes through TextFrameRelabel (text frames reach
// Beast as binary ones, see there); everything else passes through unchanged. Internal to the
// module.
#pragma once

#include "websocket/client_transport.h"
#include "websocket/text_frame_relabel.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <cstdint>
#include <utility>

namespace mesh::websocket {

class CloseEchoSocket {
 public:
  using executor_type = ClientTransport::executor_type;

  template <typename Executor>
  explicit CloseEchoSocket(const Executor& executor) : socket_(executor) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  ClientTransport& next_layer() noexcept { return socket_; }

  // Called (on the I/O thread) when a close without a status code has been read.
  void answerNextCloseWithoutCode() { rewriteClose_ = true; }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    auto executor = boost::asio::get_associated_executor(handler, socket_.get_executor());
    socket_.async_read_some(
        buffers, boost::asio::bind_executor(
                     executor, [this, buffers, handler = std::forward<Handler>(handler)](
                                   boost::system::error_code error, std::size_t size) mutable {
                       relabelRead(buffers, size);
                       std::move(handler)(error, size);
                     }));
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (rewriteClose_ && isTwoByteMaskedClose(buffers)) {
      rewriteClose_ = false;
      boost::asio::buffer_copy(boost::asio::buffer(emptyClose_), buffers);
      emptyClose_[1] = kMaskBit;  // payload length 0; the masking key stays
      // Beast wrote 8 bytes as far as it knows.
      boost::asio::async_write(socket_, boost::asio::buffer(emptyClose_),
                               [handler = std::forward<Handler>(handler)](
                                   boost::system::error_code error, std::size_t) mutable {
                                 handler(error, error ? 0 : kTwoByteCloseSize);
                               });
      return;
    }
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  static constexpr std::uint8_t kFinClose = 0x88;
  static constexpr std::uint8_t kMaskBit = 0x80;
  static constexpr std::size_t kTwoByteCloseSize = 2 + 4 + 2;  // header, mask, status code

  template <typename Buffers>
  static bool isTwoByteMaskedClose(const Buffers& buffers) {
    if (boost::asio::buffer_size(buffers) != kTwoByteCloseSize) return false;
    std::array<std::uint8_t, 2> head{};
    boost::asio::buffer_copy(boost::asio::buffer(head), buffers);
    return head[0] == kFinClose && head[1] == (kMaskBit | 2);
  }

  template <typename Buffers>
  void relabelRead(const Buffers& buffers, std::size_t size) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && size > 0; ++it) {
      boost::asio::mutable_buffer buffer(*it);
      std::size_t part = buffer.size() < size ? buffer.size() : size;
      relabel_.feed(static_cast<std::uint8_t*>(buffer.data()), part);
      size -= part;
    }
  }

  ClientTransport socket_;
  TextFrameRelabel relabel_;
  bool rewriteClose_ = false;
  std::array<std::uint8_t, 6> emptyClose_{};
};

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, CloseEchoSocket& socket,
                    TeardownHandler&& handler) {
  async_teardown(role, socket.next_layer(), std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, CloseEchoSocket& socket,
                     boost::system::error_code& error) {
  teardown(role, socket.next_layer(), error);
}

}  // namespace mesh::websocket
