// The state of one connection the controller server accepted, shared by the server's accept
// chain (controller_server.cpp) and the connection's calls (controller_connection.cpp). The
// members above `mu` belong to the I/O thread; the ones below are shared with test threads.
// Internal to the tool.
#pragma once

#include "controller_server/controller_server.h"
#include "controller_server/transport_stream.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace mesh::controller_server {

// Long enough for a 100 MB message on a slow, shared machine; only reached when a test misuses
// a server whose I/O thread is gone.
inline constexpr auto kOperationTimeout = std::chrono::seconds(120);

struct ControllerConnection::State : std::enable_shared_from_this<State> {
  using tcp = boost::asio::ip::tcp;

  State(std::shared_ptr<boost::asio::io_context> context, tcp::socket socket)
      : ioContext(std::move(context)), ws(std::move(socket)) {}

  // Keeps the I/O context alive as long as a socket of it exists (declared first: dies last).
  std::shared_ptr<boost::asio::io_context> ioContext;
  boost::beast::websocket::stream<TransportStream> ws;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> httpRequest;
  std::array<char, 4096> discard{};
  // Operations wait in the outbox so that only one write is outstanding at a time.
  using Operation = std::function<void(std::function<void(bool)> done)>;
  std::deque<Operation> outbox;
  bool busy = false;

  mutable std::mutex mu;
  std::condition_variable changed;
  bool upgraded = false;
  UpgradeRequest request;
  std::deque<Frame> frames;
  bool closeFrameReceived = false;
  std::optional<std::uint16_t> closeCode;
  std::optional<ConnectionEnd> end;
  bool readingStopped = false;  // I/O thread only
  std::string clientCertificateName;
  std::string tlsFailure;

  tcp::socket& socket() { return ws.next_layer().next_layer(); }

  void recordTlsOutcome(const boost::beast::error_code& error) {
    std::string name;
    if (X509* cert = SSL_get_peer_certificate(ws.next_layer().tls()->native_handle())) {
      char common[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common,
                                sizeof(common));
      name = common;
      X509_free(cert);
    }
    std::lock_guard lock(mu);
    clientCertificateName = name;
    if (error) tlsFailure = error.message();
  }

  void record(Frame frame) {
    std::lock_guard lock(mu);
    if (frame.kind == FrameKind::close) {
      closeFrameReceived = true;
      closeCode = frame.closeCode;
      if (end) {  // the read loop may notice the end before the close handshake reports
        end->closeFrameReceived = true;
        end->closeCode = closeCode;
      }
    }
    frames.push_back(std::move(frame));
    changed.notify_all();
  }

  void finish(const boost::beast::error_code& error) {
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(ws).close(ignored);
    std::lock_guard lock(mu);
    if (!end) end = ConnectionEnd{closeFrameReceived, closeCode, error.message()};
    changed.notify_all();
  }

  void watchControlFrames() {
    ws.control_callback(
        [this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
          switch (kind) {
            case boost::beast::websocket::frame_type::ping:
              record({FrameKind::ping, std::string(payload), std::nullopt});
              break;
            case boost::beast::websocket::frame_type::pong:
              record({FrameKind::pong, std::string(payload), std::nullopt});
              break;
            case boost::beast::websocket::frame_type::close:
              recordClose();
              break;
          }
        });
  }

  void recordClose() {
    const auto& reason = ws.reason();
    std::optional<std::uint16_t> code;
    if (reason.code != boost::beast::websocket::close_code::none) code = reason.code;
    record({FrameKind::close, std::string(reason.reason.data(), reason.reason.size()), code});
  }

  void readMessages() {
    ws.async_read(buffer, [self = shared_from_this()](boost::beast::error_code error, std::size_t) {
      // After stopReading() the loop ends here, whatever the read brought (it was cancelled, or
      // it completed just before that and is dropped).
      if (self->readingStopped) return;
      if (error) return self->finish(error);
      Frame frame{self->ws.got_text() ? FrameKind::text : FrameKind::binary,
                  boost::beast::buffers_to_string(self->buffer.data()), std::nullopt};
      self->buffer.consume(self->buffer.size());
      self->record(std::move(frame));
      self->readMessages();
    });
  }

  // Silent mode: nothing is answered, but the end of the connection is still noticed.
  void readAndDiscard() {
    ws.next_layer().async_read_some(
        boost::asio::buffer(discard),
        [self = shared_from_this()](boost::beast::error_code error, std::size_t) {
          if (error) return self->finish(error);
          self->readAndDiscard();
        });
  }

  void runNext() {
    if (outbox.empty()) {
      busy = false;
      return;
    }
    busy = true;
    auto operation = std::move(outbox.front());
    outbox.pop_front();
    operation([self = shared_from_this()](bool) { self->runNext(); });
  }

  // Runs an operation on the I/O thread after the ones before it; waits for its outcome.
  bool submit(Operation operation) {
    auto future = enqueue(std::move(operation));
    if (future.wait_for(kOperationTimeout) != std::future_status::ready) return false;
    return future.get();
  }

  // Queues an operation behind the ones before it and returns at once with its outcome to come.
  std::future<bool> enqueue(Operation operation) {
    auto outcome = std::make_shared<std::promise<bool>>();
    auto future = outcome->get_future();
    boost::asio::post(ws.get_executor(), [self = shared_from_this(),
                                          operation = std::move(operation), outcome]() mutable {
      self->outbox.push_back([operation = std::move(operation), outcome](auto next) {
        operation([outcome, next = std::move(next)](bool ok) {
          outcome->set_value(ok);
          next(ok);
        });
      });
      if (!self->busy) self->runNext();
    });
    return future;
  }

  bool isUpgraded() const {
    std::lock_guard lock(mu);
    return upgraded;
  }

  std::future<bool> queueMessage(std::string bytes, bool text) {
    if (!isUpgraded()) {
      std::promise<bool> refused;
      refused.set_value(false);
      return refused.get_future();
    }
    auto data = std::make_shared<std::string>(std::move(bytes));
    return enqueue([this, data, text](auto done) {
      ws.text(text);
      ws.async_write(boost::asio::buffer(*data),
                     [data, done](boost::beast::error_code error, std::size_t) { done(!error); });
    });
  }

  bool sendMessage(std::string_view bytes, bool text) {
    auto future = queueMessage(std::string(bytes), text);
    if (future.wait_for(kOperationTimeout) != std::future_status::ready) return false;
    return future.get();
  }
};

}  // namespace mesh::controller_server
