// The connection: Beast's WebSocket stream driven by one I/O thread that the connection owns and
// starts first. Beast's stream is not thread-safe, so everything done with it runs on that thread
// (on one strand): the dial as a chain of asynchronous steps (resolve, connect, proxy tunnel, TLS
// handshake for wss://, opening handshake) under one deadline, then the reads, writes and the
// close. The public calls
// hand their work to the strand and wait for its result (strand_call.h). At most one read and one
// write are outstanding; our writes queue behind each other, and Beast slots its own pong and
// close answers between them without interleaving frames.
//
// Longer than our other files on purpose: it is the one connection class. The dial's steps, the
// reads, the write queue and the close share its stream, strand and state; split across files
// they would have to expose that state to each other.
#include "websocket/websocket.h"

#include "websocket/close_echo_socket.h"
#include "websocket/dial_deadline.h"
#include "websocket/error_text.h"
#include "websocket/message_buffer.h"
#include "websocket/proxy_config.h"
#include "websocket/proxy_tunnel.h"
#include "websocket/strand_call.h"
#include "websocket/tcp_liveness.h"
#include "websocket/tls_module.h"
#include "websocket/url.h"

#include "netaddr/netaddr.h"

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
#include <string>
#include <thread>
#include <utility>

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

class BeastConn final : public Conn {
 public:
  // `tls` is set for wss://.
  explicit BeastConn(std::unique_ptr<TlsSettings> tls)
      : tlsSettings_(std::move(tls)),
        strand_(net::make_strand(context_)),
        ws_(strand_),
        resolver_(strand_),
        deadline_(strand_) {}

  ~BeastConn() override {
    if (!ioThread_.joinable()) return;
    close();
    work_.reset();
    context_.stop();
    ioThread_.join();
  }

  void startIoThread() {
    work_.emplace(context_.get_executor());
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

  // Resolution, TCP, the proxy tunnel, TLS and the opening handshake, on the I/O thread.
  Status open(const WsUrl& url, const std::optional<Proxy>& proxy, const DialOptions& options,
              DialDeadline::Clock::time_point deadline, std::string_view abandoned) {
    return callOnStrand<Status>(
        strand_,
        [this, url, proxy, options, deadline](Finish<Status> finish) {
          dial_.emplace();
          dial_->url = url;
          dial_->proxy = proxy;
          dial_->options = options;
          deadline_.start(deadline, [this] {
            resolver_.cancel();
            closeSocket();
          });
          const auto& [host, port] = dialTarget();
          resolve(host, port, std::move(finish));
        },
        abandoned);
  }

  Result<std::string> read() override;
  Status writeText(std::string_view text) override;
  void close() override;
  const std::string& remoteAddress() const override { return remoteAddress_; }
  bool answers(std::chrono::milliseconds within) override;
  const std::vector<std::string>& resolvedAddresses() const override { return resolved_; }
  bool throughProxy() const override { return throughProxy_; }

 private:
  struct Dial {
    WsUrl url;
    std::optional<Proxy> proxy;
    DialOptions options;
    tcp::resolver::results_type endpoints;
    tcp::resolver::results_type::const_iterator nextEndpoint;
    std::string tried;  // the last address tried, for the error text
    ws::response_type response;
  };

  struct PendingWrite {
    std::string data;
    Finish<Status> finish;
  };

  // The steps of the dial, each started by the one before. The waiting caller's Finish travels
  // along the chain, so a step that throws drops it and the dial fails instead of hanging.
  std::pair<const std::string&, std::uint16_t> dialTarget() const {
    if (dial_->proxy) return {dial_->proxy->host, dial_->proxy->port};
    return {dial_->url.host, dial_->url.port};
  }
  void resolve(const std::string& host, std::uint16_t port, Finish<Status> finish);
  void onResolved(error_code error, tcp::resolver::results_type endpoints, Finish<Status> finish);
  void connectNext(Finish<Status> finish);
  void onConnected(error_code error, Finish<Status> finish);
  void openTunnel(Finish<Status> finish);
  void startTls(Finish<Status> finish);
  void onTlsHandshake(error_code error, const Finish<Status>& finish);
  void handshake(Finish<Status> finish);
  void onHandshake(error_code error, const Finish<Status>& finish);
  void finishDial(Status outcome, const Finish<Status>& finish);
  Error connectFailure(Error error) const;
  Error handshakeError(const error_code& error);
  Error tlsError(const error_code& error);

  void writeNext();
  void onWritten(const error_code& error);
  Error readError(const error_code& error) const;
  Error writeError(const error_code& error) const;
  std::string connectionText() const { return localText_ + "->" + remoteText_; }
  ClientTransport& transport() { return ws_.next_layer().next_layer(); }
  tcp::socket& socket() { return transport().next_layer(); }
  void closeSocket() {
    error_code ignored;
    socket().close(ignored);
  }

  std::unique_ptr<TlsSettings> tlsSettings_;  // outlives the session made with it
  net::io_context context_;
  net::strand<net::io_context::executor_type> strand_;
  ws::stream<CloseEchoSocket> ws_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread ioThread_;
  std::string localText_;              // fixed once connected
  std::string remoteText_;             // fixed once connected
  std::string remoteAddress_;          // fixed once connected; read by any thread after the dial
  std::vector<std::string> resolved_;  // fixed once resolved; read by any thread after the dial
  bool throughProxy_ = false;          // the same

  // I/O thread only.
  tcp::resolver resolver_;
  DialDeadline deadline_;
  std::optional<Dial> dial_;  // while dialling
  std::string message_;
  std::deque<PendingWrite> writes_;
  bool writing_ = false;
  bool writeSideLost_ = false;
  bool closedByUs_ = false;
  bool closeReceived_ = false;

  // A failed read is final: every later read gives the same error.
  std::mutex failureMu_;
  std::optional<Error> readFailure_;
};

void BeastConn::resolve(const std::string& host, std::uint16_t port, Finish<Status> finish) {
  resolver_.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                          [this, finish = std::move(finish)](
                              error_code error, tcp::resolver::results_type endpoints) mutable {
                            onResolved(error, std::move(endpoints), std::move(finish));
                          });
}

void BeastConn::onResolved(error_code error, tcp::resolver::results_type endpoints,
                           Finish<Status> finish) {
  if ((error = deadline_.outcome(error))) {
    return finishDial(
        connectFailure(errorf("dial tcp: lookup {}: {}", dialTarget().first, describe(error))),
        finish);
  }
  const auto& [host, port] = dialTarget();
  dial_->tried = joinHostPort(host, port);
  dial_->endpoints = std::move(endpoints);
  throughProxy_ = dial_->proxy.has_value();
  for (const auto& entry : dial_->endpoints) {
    error_code ignored;
    resolved_.push_back(entry.endpoint().address().to_string(ignored));
  }
  dial_->nextEndpoint = dial_->endpoints.begin();
  if (dial_->nextEndpoint == dial_->endpoints.end()) return onConnected({}, std::move(finish));
  connectNext(std::move(finish));
}

void BeastConn::connectNext(Finish<Status> finish) {
  const tcp::endpoint endpoint = (dial_->nextEndpoint++)->endpoint();
  closeSocket();
  dial_->tried = endpointText(endpoint);
  socket().async_connect(endpoint, [this, finish = std::move(finish)](error_code error) mutable {
    onConnected(error, std::move(finish));
  });
}

void BeastConn::onConnected(error_code error, Finish<Status> finish) {
  error = deadline_.outcome(error);
  if (error && !deadline_.passed() && dial_->nextEndpoint != dial_->endpoints.end()) {
    return connectNext(std::move(finish));
  }
  if (error == net::error::timed_out) {
    return finishDial(connectFailure(errorf("dial tcp {}: i/o timeout", dial_->tried)), finish);
  }
  if (error) {
    return finishDial(
        connectFailure(errorf("dial tcp {}: connect: {}", dial_->tried, describe(error))), finish);
  }
  error_code ignored;
  localText_ = endpointText(socket().local_endpoint(ignored));
  const tcp::endpoint remote = socket().remote_endpoint(ignored);
  remoteText_ = endpointText(remote);
  remoteAddress_ = remote.address().to_string(ignored);
  setTcpLiveness(socket(), dial_->options.liveness);
  if (dial_->proxy) return openTunnel(std::move(finish));
  startTls(std::move(finish));
}

// A failure to reach the proxy names it as such.
Error BeastConn::connectFailure(Error error) const {
  if (dial_->proxy) return error.wrap("proxyconnect tcp");
  return error;
}

void BeastConn::openTunnel(Finish<Status> finish) {
  auto done = [this, finish = std::move(finish)](Status tunnel) {
    if (!tunnel) return finishDial(std::move(tunnel), finish);
    startTls(finish);
  };
  const Proxy& proxy = *dial_->proxy;
  if (proxy.kind == Proxy::Kind::httpConnect) {
    openHttpTunnel(socket(), deadline_, proxy, dial_->url.host, dial_->url.port, std::move(done));
  } else {
    openSocks5Tunnel(socket(), deadline_, proxy, dial_->url.host, dial_->url.port, std::move(done));
  }
}

// Over wss://, the controller proves its name (or its address, for an IP literal) before a byte
// of the upgrade, and so of the registration, is written. Nothing falls back to plain text.
void BeastConn::startTls(Finish<Status> finish) {
  if (!tlsSettings_) return handshake(std::move(finish));
  const std::string& host = dial_->url.host;
  auto session = tlsSettings_->start(transport().lend(), host, netaddr::parseIP(host).has_value(),
                                     dial_->url.port);
  if (!session) return finishDial(session.error(), finish);
  transport().startTls(std::move(session).value());
  transport().tls()->asyncHandshake(
      [this, finish = std::move(finish)](error_code error) { onTlsHandshake(error, finish); });
}

void BeastConn::onTlsHandshake(error_code error, const Finish<Status>& finish) {
  if ((error = deadline_.outcome(error))) return finishDial(tlsError(error), finish);
  handshake(finish);
}

Error BeastConn::tlsError(const error_code& error) {
  return Error(transport().tls()->errorText(error));
}

void BeastConn::handshake(Finish<Status> finish) {
  ws_.read_message_max(kMaxMessageBytes);
  ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
    if (kind != ws::frame_type::close) return;
    closeReceived_ = true;
    if (ws_.reason().code == ws::close_code::none) ws_.next_layer().answerNextCloseWithoutCode();
  });
  ws_.set_option(
      ws::stream_base::decorator([userAgent = dial_->options.userAgent](ws::request_type& request) {
        request.set(http::field::connection, "Upgrade");
        if (!userAgent.empty()) request.set(http::field::user_agent, userAgent);
      }));
  ws_.async_handshake(
      dial_->response, dial_->url.hostHeader, dial_->url.target,
      [this, finish = std::move(finish)](error_code error) { onHandshake(error, finish); });
}

void BeastConn::onHandshake(error_code error, const Finish<Status>& finish) {
  if ((error = deadline_.outcome(error))) return finishDial(handshakeError(error), finish);
  ws_.set_option(ws::stream_base::timeout{kClosingTimeout, ws::stream_base::none(), false});
  ws_.text(true);
  finishDial(success(), finish);
}

Error BeastConn::handshakeError(const error_code& error) {
  // A TLS 1.3 server tells of a missing client certificate only after the client's handshake.
  if (transport().tls() != nullptr && transport().tls()->isTlsError(error)) return tlsError(error);
  if (error == ws::condition::handshake_failed) return Error("websocket: bad handshake");
  if (error == http::error::end_of_stream || error == net::error::eof) {
    return errorf("websocket: connection to {} closed before the handshake answer", remoteText_);
  }
  if (error.category() == http::make_error_code(http::error::bad_version).category()) {
    return Error("websocket: bad handshake");  // the answer is not even HTTP
  }
  return errorf("read tcp {}: {}", connectionText(), describe(error));
}

void BeastConn::finishDial(Status outcome, const Finish<Status>& finish) {
  deadline_.stop();
  dial_.reset();
  finish(std::move(outcome));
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
  auto result = callOnStrand<Result<std::string>>(strand_, [this](auto finish) {
    message_.clear();
    auto buffer = std::make_shared<MessageBuffer>(message_);
    ws_.async_read(*buffer, [this, finish, buffer](error_code error, std::size_t) {
      if (error) return finish(readError(error));
      finish(std::move(message_));
    });
  });
  if (result.ok()) return result;
  std::lock_guard lock(failureMu_);
  if (!readFailure_) readFailure_ = result.error();
  return *readFailure_;
}

Status BeastConn::writeText(std::string_view text) {
  return callOnStrand<Status>(strand_,
                              [this, data = std::string(text)](Finish<Status> finish) mutable {
                                if (writeSideLost_)
                                  return finish(Error(std::string(kAbandonedCall)));
                                writes_.push_back({std::move(data), std::move(finish)});
                                writeNext();
                              });
}

void BeastConn::writeNext() {
  if (writing_ || writes_.empty()) return;
  try {
    ws_.async_write(net::buffer(writes_.front().data),
                    [this](error_code error, std::size_t) { onWritten(error); });
  } catch (const std::bad_alloc&) {
    // The operation was lost half started, and Beast may still hold its write side for it: no
    // write can follow, so every waiting and later write fails at once instead of hanging.
    writeSideLost_ = true;
    auto lost = std::move(writes_);
    writes_.clear();
    for (auto& write : lost) write.finish(Error(std::string(kAbandonedCall)));
    return;
  }
  writing_ = true;
}

void BeastConn::onWritten(const error_code& error) {
  auto done = std::move(writes_.front());
  writes_.pop_front();
  writing_ = false;
  // The next write starts before anything below can throw, so the queue never stalls.
  writeNext();
  done.finish(error ? Status(writeError(error)) : success());
}

void BeastConn::close() {
  auto closed = callOnStrand<Status>(strand_, [this](const Finish<Status>& finish) {
    closedByUs_ = true;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    closeSocket();
    finish(success());
  });
  // Closing has no outcome to report; even an abandoned close leaves nothing for the caller to do.
  (void)closed;
}

bool BeastConn::answers(std::chrono::milliseconds within) {
  try {
    auto answered = std::make_shared<std::promise<void>>();
    auto future = answered->get_future();
    net::post(strand_, [answered] { answered->set_value(); });
    return future.wait_for(within) == std::future_status::ready;
  } catch (const std::exception&) {
    return false;  // out of memory: no proof of life this time
  }
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::dial(std::string_view url, const DialOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;
  auto parsed = parseUrl(url);
  if (!parsed) return parsed.error();
  auto proxy =
      chooseProxy(ProxyEnvironment::fromProcess(parsed->secure), parsed->host, parsed->port);
  if (!proxy) return proxy.error();
  // The files are read at every dial: a renewed certificate is used at the next reconnection.
  std::unique_ptr<TlsSettings> tls;
  if (parsed->secure) {
    MESH_ASSIGN_OR_RETURN(TlsModule* const module, tlsModule());
    MESH_ASSIGN_OR_RETURN(tls, module->settings(TlsFiles::fromProcess()));
  }
  try {
    auto conn = std::make_unique<BeastConn>(std::move(tls));
    conn->startIoThread();
    // Only allocation can abandon the dial's steps on the I/O thread.
    auto opened = conn->open(*parsed, *proxy, options, deadline,
                             fmt::format("websocket: dial {}: std::bad_alloc", url));
    if (!opened) return opened.error();
    return std::unique_ptr<Conn>(std::move(conn));
  } catch (const std::exception& e) {
    // Allocation or thread creation failures; nothing else throws here.
    return errorf("websocket: dial {}: {}", url, e.what());
  }
}

}  // namespace mesh::websocket
