// The connection: Beast's WebSocket stream driven by one I/O thread that the connection owns.
// Beast's stream is not thread-safe, so every operation on it runs on that thread (posted to one
// strand); the public calls post their work and wait for the outcome. At most one read and one
// write are outstanding; our writes queue behind each other, and Beast slots its own pong and
// close answers between them without interleaving frames.
#include "websocket/websocket.h"

#include "websocket/close_echo_socket.h"
#include "websocket/error_text.h"
#include "websocket/proxy_config.h"
#include "websocket/proxy_tunnel.h"
#include "websocket/step_runner.h"
#include "websocket/url.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

namespace mesh::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// After a close message from the controller, how long the answer and the end of TCP may take.
// Only the closing handshake is bounded; reads and writes have no time limit.
constexpr auto kClosingTimeout = std::chrono::seconds(10);

// The largest message taken; a longer one ends the connection with a read error. Peer lists of
// the controller stay far below it, and a bound keeps one message from taking the host's memory.
constexpr std::uint64_t kMaxMessageBytes = std::uint64_t{128} << 20;

// The message being read: a string growing as frames arrive. Running out of memory while it grows
// becomes a read error ("buffer overflow": Beast takes a length_error from prepare as one) instead
// of an exception that would end the I/O thread.
class MessageBuffer {
 public:
  using Inner = net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>;
  using const_buffers_type = Inner::const_buffers_type;
  using mutable_buffers_type = Inner::mutable_buffers_type;

  explicit MessageBuffer(std::string& text) : inner_(text) {}
  std::size_t size() const { return inner_.size(); }
  std::size_t max_size() const { return inner_.max_size(); }
  std::size_t capacity() const { return inner_.capacity(); }
  const_buffers_type data() const { return inner_.data(); }
  mutable_buffers_type prepare(std::size_t n) {
    try {
      return inner_.prepare(n);
    } catch (const std::bad_alloc&) {
      throw std::length_error("out of memory");
    }
  }
  void commit(std::size_t n) { inner_.commit(n); }
  void consume(std::size_t n) { inner_.consume(n); }

 private:
  Inner inner_;
};

// The outcome of an operation posted to the I/O thread. An operation abandoned there (only
// running out of memory can do that) breaks its promise; the caller sees a failure.
template <typename T>
T awaitOutcome(std::future<T>& future) {
  try {
    return future.get();
  } catch (const std::future_error&) {
    return Error("websocket: connection failed: out of memory");
  }
}

class BeastConn final : public Conn {
 public:
  BeastConn() : strand_(net::make_strand(context_)), ws_(strand_) {}

  ~BeastConn() override {
    if (!ioThread_.joinable()) return;
    close();
    work_.reset();
    context_.stop();
    ioThread_.join();
  }

  // Resolution, TCP, the proxy tunnel and the opening handshake, run on the calling thread
  // before the I/O thread exists.
  Status open(const WsUrl& url, const std::optional<Proxy>& proxy,
              StepRunner::Clock::time_point deadline);

  void startIoThread() {
    work_.emplace(context_.get_executor());
    context_.restart();  // the dial's steps may have left it stopped, out of work
    ioThread_ = std::thread([this] {
      // A handler that throws (only allocation can) abandons its operation; the thread goes on.
      while (true) {
        try {
          context_.run();
          return;
        } catch (const std::exception&) {
        }
      }
    });
  }

  Result<std::string> read() override;
  Status writeText(std::string_view text) override;
  void close() override;
  const std::string& remoteAddress() const override { return remoteAddress_; }

 private:
  struct PendingWrite {
    std::string data;
    std::shared_ptr<std::promise<Status>> outcome;
  };

  Status connectTcp(StepRunner& steps, const std::string& host, std::uint16_t port);
  Status handshake(StepRunner& steps, const WsUrl& url);
  void writeNext();
  Error readError(const error_code& error) const;
  Error writeError(const error_code& error) const;
  std::string connectionText() const { return localText_ + "->" + remoteText_; }
  tcp::socket& socket() { return ws_.next_layer().next_layer(); }

  net::io_context context_;
  net::strand<net::io_context::executor_type> strand_;
  ws::stream<CloseEchoSocket> ws_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread ioThread_;
  std::string localText_;      // fixed once connected
  std::string remoteText_;     // fixed once connected
  std::string remoteAddress_;  // fixed once connected

  // I/O thread only.
  std::string message_;
  std::deque<PendingWrite> writes_;
  bool writing_ = false;
  bool closedByUs_ = false;
  bool closeReceived_ = false;

  // A failed read is final: every later read gives the same error.
  std::mutex failureMu_;
  std::optional<Error> readFailure_;
};

Status BeastConn::connectTcp(StepRunner& steps, const std::string& host, std::uint16_t port) {
  tcp::resolver resolver(context_);
  tcp::resolver::results_type endpoints;
  auto error = steps.run(
      [&](auto done) {
        resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                               [&endpoints, done](error_code e, tcp::resolver::results_type found) {
                                 endpoints = std::move(found);
                                 done(e);
                               });
      },
      [&] { resolver.cancel(); });
  if (error) return errorf("dial tcp: lookup {}: {}", host, describe(error));

  auto& socket = this->socket();
  std::string tried = joinHostPort(host, port);
  for (const auto& entry : endpoints) {
    error_code ignored;
    socket.close(ignored);
    tried = endpointText(entry.endpoint());
    error = steps.run(
        [&](auto done) {
          socket.async_connect(entry.endpoint(), [done](error_code e) { done(e); });
        },
        [&] { socket.close(ignored); });
    if (!error || steps.timedOut()) break;
  }
  if (error == net::error::timed_out) return errorf("dial tcp {}: i/o timeout", tried);
  if (error) return errorf("dial tcp {}: connect: {}", tried, describe(error));
  error_code ignored;
  localText_ = endpointText(socket.local_endpoint(ignored));
  const tcp::endpoint remote = socket.remote_endpoint(ignored);
  remoteText_ = endpointText(remote);
  remoteAddress_ = remote.address().to_string(ignored);
  return success();
}

Status BeastConn::handshake(StepRunner& steps, const WsUrl& url) {
  ws_.set_option(ws::stream_base::decorator(
      [](ws::request_type& request) { request.set(http::field::connection, "Upgrade"); }));
  ws::response_type response;
  auto error = steps.run(
      [&](auto done) {
        ws_.async_handshake(response, url.hostHeader, url.target,
                            [done](error_code e) { done(e); });
      },
      [&] {
        error_code ignored;
        socket().close(ignored);
      });
  if (!error) return success();
  if (error == ws::condition::handshake_failed) return Error("websocket: bad handshake");
  if (error == http::error::end_of_stream || error == net::error::eof) {
    return errorf("websocket: connection to {} closed before the handshake answer", remoteText_);
  }
  if (error.category() == http::make_error_code(http::error::bad_version).category()) {
    return Error("websocket: bad handshake");  // the answer is not even HTTP
  }
  return errorf("read tcp {}: {}", connectionText(), describe(error));
}

Status BeastConn::open(const WsUrl& url, const std::optional<Proxy>& proxy,
                       StepRunner::Clock::time_point deadline) {
  StepRunner steps(context_, deadline);
  if (proxy) {
    auto connected = connectTcp(steps, proxy->host, proxy->port);
    if (!connected) return connected.error().wrap("proxyconnect tcp");
    auto tunnel = proxy->kind == Proxy::Kind::httpConnect
                      ? openHttpTunnel(steps, socket(), *proxy, url.host, url.port)
                      : openSocks5Tunnel(steps, socket(), *proxy, url.host, url.port);
    if (!tunnel) return tunnel;
  } else {
    auto connected = connectTcp(steps, url.host, url.port);
    if (!connected) return connected;
  }

  ws_.read_message_max(kMaxMessageBytes);
  ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
    if (kind != ws::frame_type::close) return;
    closeReceived_ = true;
    if (ws_.reason().code == ws::close_code::none) ws_.next_layer().answerNextCloseWithoutCode();
  });
  auto handshaken = handshake(steps, url);
  if (!handshaken) return handshaken;
  ws_.set_option(ws::stream_base::timeout{kClosingTimeout, ws::stream_base::none(), false});
  ws_.text(true);
  return success();
}

Error BeastConn::readError(const error_code& error) const {
  if (closedByUs_) return errorf("read tcp {}: use of closed network connection", connectionText());
  if (error == ws::error::closed || closeReceived_) return Error(closeText(ws_.reason()));
  if (error == net::error::eof || error == http::error::end_of_stream) {
    return Error("websocket: close 1006 (abnormal closure): unexpected EOF");
  }
  if (error.category() == ws::make_error_code(ws::error::closed).category()) {
    return errorf("websocket: {}", describe(error));  // a broken frame from the peer
  }
  return errorf("read tcp {}: {}", connectionText(), describe(error));
}

Error BeastConn::writeError(const error_code& error) const {
  if (closedByUs_)
    return errorf("write tcp {}: use of closed network connection", connectionText());
  if (error == ws::error::closed) return Error("websocket: close sent");
  return errorf("write tcp {}: {}", connectionText(), describe(error));
}

Result<std::string> BeastConn::read() {
  {
    std::lock_guard lock(failureMu_);
    if (readFailure_) return *readFailure_;
  }
  auto outcome = std::make_shared<std::promise<Result<std::string>>>();
  auto future = outcome->get_future();
  net::post(strand_, [this, outcome] {
    message_.clear();
    auto buffer = std::make_shared<MessageBuffer>(message_);
    ws_.async_read(*buffer, [this, outcome, buffer](error_code error, std::size_t) {
      if (error) return outcome->set_value(readError(error));
      outcome->set_value(std::move(message_));
    });
  });
  auto result = awaitOutcome(future);
  if (result.ok()) return result;
  std::lock_guard lock(failureMu_);
  if (!readFailure_) readFailure_ = result.error();
  return *readFailure_;
}

Status BeastConn::writeText(std::string_view text) {
  auto outcome = std::make_shared<std::promise<Status>>();
  auto future = outcome->get_future();
  net::post(strand_, [this, outcome, data = std::string(text)]() mutable {
    writes_.push_back({std::move(data), outcome});
    if (!writing_) writeNext();
  });
  return awaitOutcome(future);
}

void BeastConn::writeNext() {
  if (writes_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  ws_.async_write(net::buffer(writes_.front().data), [this](error_code error, std::size_t) {
    auto done = std::move(writes_.front());
    writes_.pop_front();
    done.outcome->set_value(error ? Status(writeError(error)) : success());
    writeNext();
  });
}

void BeastConn::close() {
  auto outcome = std::make_shared<std::promise<void>>();
  auto future = outcome->get_future();
  net::post(strand_, [this, outcome] {
    closedByUs_ = true;
    error_code ignored;
    auto& socket = this->socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    outcome->set_value();
  });
  future.wait();
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::dial(std::string_view url, const DialOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;
  auto parsed = parseUrl(url);
  if (!parsed) return parsed.error();
  auto proxy = chooseProxy(ProxyEnvironment::fromProcess(), parsed->host, parsed->port);
  if (!proxy) return proxy.error();
  try {
    auto conn = std::make_unique<BeastConn>();
    auto opened = conn->open(*parsed, *proxy, deadline);
    if (!opened) return opened.error();
    conn->startIoThread();
    return std::unique_ptr<Conn>(std::move(conn));
  } catch (const std::exception& e) {
    // Allocation or thread creation failures; nothing else throws here.
    return errorf("websocket: dial {}: {}", url, e.what());
  }
}

}  // namespace mesh::websocket
