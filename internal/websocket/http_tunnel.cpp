#include "keys/base64.h"
#include "websocket/error_text.h"
#include "websocket/proxy_tunnel.h"
#include "websocket/url.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <utility>

namespace mesh::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The request, the answer being read and the steps between them; kept alive by the step in flight.
class HttpTunnel : public std::enable_shared_from_this<HttpTunnel> {
 public:
  HttpTunnel(net::ip::tcp::socket& socket, const DialDeadline& deadline, const Proxy& proxy,
             std::string_view host, std::uint16_t port, TunnelDone done)
      : socket_(socket),
        deadline_(deadline),
        target_(joinHostPort(host, port)),
        proxyName_(joinHostPort(proxy.host, proxy.port)),
        request_(http::verb::connect, target_, 11),
        done_(std::move(done)) {
    request_.set(http::field::host, target_);
    if (proxy.credentials) {
      request_.set(http::field::proxy_authorization,
                   "Basic " + keys::toBase64(proxy.credentials->username + ":" +
                                             proxy.credentials->password));
    }
    // A successful answer to CONNECT has no body, whatever its headers say.
    parser_.skip(true);
  }

  void start() {
    http::async_write(socket_, request_,
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                        self->onRequestWritten(error);
                      });
  }

 private:
  void onRequestWritten(boost::system::error_code error) {
    if ((error = deadline_.outcome(error))) return done_(failed("write", error));
    http::async_read(socket_, buffer_, parser_,
                     [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                       self->onAnswerRead(error);
                     });
  }

  void onAnswerRead(boost::system::error_code error) {
    if ((error = deadline_.outcome(error))) return done_(failed("read", error));
    const auto& response = parser_.get();
    if (response.result_int() != 200) {
      return done_(errorf("proxyconnect tcp: {} refused CONNECT {}: {} {}", proxyName_, target_,
                          response.result_int(), std::string_view(response.reason())));
    }
    if (buffer_.size() != 0) {
      return done_(errorf("proxyconnect tcp: {} sent data before the tunnel was used", proxyName_));
    }
    done_(success());
  }

  Error failed(std::string_view op, const boost::system::error_code& error) const {
    return errorf("proxyconnect tcp: {} {}: {}", op, proxyName_, describe(error));
  }

  net::ip::tcp::socket& socket_;
  const DialDeadline& deadline_;
  const std::string target_;
  const std::string proxyName_;
  http::request<http::empty_body> request_;
  beast::flat_buffer buffer_;
  http::response_parser<http::empty_body> parser_;
  TunnelDone done_;
};

}  // namespace

void openHttpTunnel(net::ip::tcp::socket& socket, const DialDeadline& deadline, const Proxy& proxy,
                    std::string_view host, std::uint16_t port, TunnelDone done) {
  std::make_shared<HttpTunnel>(socket, deadline, proxy, host, port, std::move(done))->start();
}

}  // namespace mesh::websocket
