// The byte stream under the WebSocket: the TCP socket itself (ws://), or TLS over that socket
// once startTls was called (wss://). Everything above it (the close correction, the WebSocket
// frames) is the same for both. Its next layer is the TCP socket, so that Beast's timeouts and
// the dial's deadline close that socket. The controller server's side; the agent's own stream,
// whose TLS lives in a module it loads, is websocket/client_transport.h.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <optional>
#include <utility>

namespace mesh::controller_server {

class TransportStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

  template <typename Executor>
  explicit TransportStream(const Executor& executor) : socket_(executor) {}
  // Over a socket already connected (a server's accepted connection).
  explicit TransportStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }

  // From here on every byte goes through TLS made with `context`, which must outlive the stream.
  // Throws what Asio throws when OpenSSL cannot make the connection's state (out of memory).
  Tls& startTls(boost::asio::ssl::context& context) {
    tls_.emplace(socket_, context);
    return *tls_;
  }

  // The TLS stream, or nullptr before startTls.
  Tls* tls() noexcept { return tls_ ? &*tls_ : nullptr; }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Handler>(handler));
    socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Handler>(handler));
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::optional<Tls> tls_;
};

// The end of a connection after the WebSocket closing handshake is the end of TCP, over TLS too:
// the WebSocket close already marks the end of the data, and waiting for TLS's own closing
// message could only delay the end.
template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, TransportStream& stream,
                    TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, stream.next_layer(),
                                          std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, TransportStream& stream,
                     boost::system::error_code& error) {
  boost::beast::websocket::teardown(role, stream.next_layer(), error);
}

}  // namespace mesh::controller_server
