/*
 * Builds the readable texts for socket errors, endpoints and WebSocket close reasons. The
 * functions keep no state, and closeText takes the name of a code from closeCodeName.
 */
#include "websocket/error_text.h"

#include "errors/errno_text.h"
#include "websocket/url.h"

#include <fmt/format.h>

namespace mesh::websocket {

namespace {

// An empty result means the code has no name here, and closeText then leaves out the parentheses.
std::string_view closeCodeName(unsigned code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake error";
    default:
      return "";
  }
}

}  // namespace

// The two fixed texts are chosen before the library's own message is asked for. A dial step that
// ends after its deadline carries timed_out from DialDeadline::outcome, so it reads "i/o timeout".
std::string describe(const boost::system::error_code& error) {
  if (error == boost::asio::error::timed_out) return "i/o timeout";
  if (error == boost::asio::error::host_not_found) return "no such host";
  return lowercaseFirstLetter(error.message());
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  return joinHostPort(endpoint.address().to_string(), endpoint.port());
}

// Code 1001 with reason "bye" gives "websocket: close 1001 (going away): bye"; code 4000 without a
// reason gives just "websocket: close 4000".
std::string closeText(const boost::beast::websocket::close_reason& reason) {
  // A close without a status code is reported as 1005, "no status".
  const unsigned code =
      reason.code == boost::beast::websocket::close_code::none ? 1005 : reason.code;
  std::string text = fmt::format("websocket: close {}", code);
  if (auto name = closeCodeName(code); !name.empty()) text += fmt::format(" ({})", name);
  if (!reason.reason.empty()) {
    text += ": ";
    text.append(reason.reason.data(), reason.reason.size());
  }
  return text;
}

}  // namespace mesh::websocket
