// The byte stream under the agent's WebSocket: the TCP socket itself (ws://), or the TLS module's
// session over that socket once startTls was called (wss://). Everything above it (the close
// correction, the WebSocket frames) is the same for both. Its next layer is the TCP socket, so
// that Beast's timeouts and the dial's deadline close that socket. Internal to the module.
#pragma once

#include "websocket/tls_session.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <memory>
#include <utility>

namespace mesh::websocket {

class ClientTransport {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  template <typename Executor>
  explicit ClientTransport(const Executor& executor) : socket_(executor) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }

  // What the TLS session reads and writes: this socket, one operation of each kind at a time.
  TlsIo lend() {
    return {socket_.get_executor(),
            [this](boost::asio::mutable_buffer buffer, TlsIoDone done) {
              socket_.async_read_some(buffer, std::move(done));
            },
            [this](boost::asio::const_buffer buffer, TlsIoDone done) {
              socket_.async_write_some(buffer, std::move(done));
            }};
  }

  // From here on every byte goes through `session`, made over lend(). Throws std::bad_alloc.
  void startTls(std::unique_ptr<TlsSession> session) {
    writeStorage_ = std::make_unique<char[]>(kWriteStorageBytes);
    tls_ = std::move(session);
  }

  // The TLS session, or nullptr before startTls.
  TlsSession* tls() const noexcept { return tls_.get(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (!tls_) return socket_.async_read_some(buffers, std::forward<Handler>(handler));
    tls_->asyncReadSome(firstBuffer<boost::asio::mutable_buffer>(buffers),
                        TlsIoDone(std::forward<Handler>(handler)));
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (!tls_) return socket_.async_write_some(buffers, std::forward<Handler>(handler));
    tls_->asyncWriteSome(gathered(buffers), TlsIoDone(std::forward<Handler>(handler)));
  }

 private:
  // A read or write of some bytes may stop at the end of the first buffer that is not empty.
  template <typename Buffer, typename Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  // Small buffers written together go into one TLS record, as Asio's TLS stream does it: a
  // request written in pieces would otherwise leave as many records, the later ones held back
  // by Nagle's algorithm until the first is acknowledged. A buffer alone, or one at least as
  // large as the storage, is written as it is. Only one write is outstanding, so the storage
  // holds its bytes until it completes.
  static constexpr std::size_t kWriteStorageBytes = 8192;

  template <typename Buffers>
  boost::asio::const_buffer gathered(const Buffers& buffers) {
    const boost::asio::mutable_buffer storage(writeStorage_.get(), kWriteStorageBytes);
    boost::asio::mutable_buffer unused = storage;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && unused.size() != 0;) {
      const boost::asio::const_buffer buffer(*it);
      ++it;
      if (buffer.size() == 0) continue;
      if (unused.size() == storage.size() && (it == end || buffer.size() >= storage.size())) {
        return buffer;
      }
      unused += boost::asio::buffer_copy(unused, buffer);
    }
    return {storage.data(), storage.size() - unused.size()};
  }

  std::unique_ptr<char[]> writeStorage_;  // wss:// only
  // Declared after the socket it reads and writes, so that it ends first.
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<TlsSession> tls_;
};

// The end of a connection after the WebSocket closing handshake is the end of TCP, over TLS too:
// the WebSocket close already marks the end of the data, and waiting for TLS's own closing
// message could only delay the end.
template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, ClientTransport& stream,
                    TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, stream.next_layer(),
                                          std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, ClientTransport& stream,
                     boost::system::error_code& error) {
  boost::beast::websocket::teardown(role, stream.next_layer(), error);
}

}  // namespace mesh::websocket
