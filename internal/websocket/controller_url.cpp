#include "websocket/controller_url.h"

#include <algorithm>
#include <cctype>

namespace mesh::websocket {

namespace {

// RFC 3986: a scheme is a letter followed by letters, digits, "+", "-" or ".".
bool isScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<std::string> controllerUrl(std::string_view address) {
  const auto separator = address.find("://");
  // Text before "://" that is no scheme name ("host:80/x://y") leaves the address scheme-less,
  // as every address was before schemes were accepted.
  if (separator == std::string_view::npos || !isScheme(address.substr(0, separator))) {
    return fmt::format("ws://{}/ws", address);
  }
  const std::string_view scheme = address.substr(0, separator);
  const std::string_view rest = address.substr(separator + 3);
  if (sameIgnoringCase(scheme, "ws")) return fmt::format("ws://{}/ws", rest);
  if (sameIgnoringCase(scheme, "wss")) return fmt::format("wss://{}/ws", rest);
  return errorf("unknown scheme \"{}\" in \"{}\": use ws://, wss:// or no scheme", scheme, address);
}

}  // namespace mesh::websocket
