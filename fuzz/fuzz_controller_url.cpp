// The agent's controller address forms: controllerUrl and the URL parser after it. An address
// without a scheme must dial "ws://%s/ws" byte for byte; a refused address must name a scheme
// other than ws and wss; whatever parses must keep the scheme's security, give a path that starts
// with "/", a host that is not empty and the address part exactly as written.
#include "websocket/controller_url.h"
#include "websocket/url.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = mesh::websocket::controllerUrl(text);
  const auto separator = text.find("://");
  const std::string scheme =
      separator == std::string_view::npos ? "" : lower(text.substr(0, separator));
  if (!url.ok()) {
    check(separator != std::string_view::npos && scheme != "ws" && scheme != "wss");
    check(url.error().message().starts_with("unknown scheme \""));
    return 0;
  }
  const bool secure = scheme == "wss";
  if (scheme == "ws" || secure) {
    check(*url == std::string(secure ? "wss://" : "ws://") +
                      std::string(text.substr(separator + 3)) + "/ws");
  } else {
    check(*url == "ws://" + std::string(text) + "/ws");
  }

  const auto parsed = mesh::websocket::parseUrl(*url);
  if (!parsed.ok()) return 0;
  check(parsed->secure == secure);
  check(!parsed->host.empty());
  check(parsed->target.starts_with("/"));
  check(url->find(parsed->hostHeader) != std::string::npos);
  // No port written means the scheme's port.
  if (parsed->hostHeader == parsed->host) check(parsed->port == (secure ? 443 : 80));
  return 0;
}
