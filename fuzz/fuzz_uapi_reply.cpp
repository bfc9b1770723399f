// The user-space implementation's replies, as read from its configuration socket: the end of a
// reply is found on a buffer that grows in pieces, then the reply is read as the answer to "get=1"
// and to "set=1". Also the protocol's endpoint and key texts, with their round trips.
#include "keys/hex.h"
#include "wgctrl/uapi_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

using namespace mesh::wgctrl;

void check(bool condition) {
  if (!condition) std::abort();
}

// Feeding the buffer in pieces must find the same end as looking at all of it at once.
std::optional<std::size_t> findEndInPieces(std::string_view bytes, std::size_t step) {
  std::size_t scanned = 0;
  for (std::size_t have = step; scanned < bytes.size(); have += step) {
    const std::size_t length = have < bytes.size() ? have : bytes.size();
    if (auto end = uapi::findReplyEnd(bytes.substr(0, length), scanned)) return end;
    scanned = length;
  }
  return std::nullopt;
}

void checkLineParsers(std::string_view bytes) {
  if (auto parsed = uapi::parseEndpoint(bytes); parsed.ok()) {
    auto again = uapi::parseEndpoint(uapi::formatEndpoint(*parsed));
    check(again.ok() && *again == *parsed);
  }
  if (auto key = mesh::keys::keyFromHex(bytes)) {
    check(mesh::keys::keyFromHex(mesh::keys::keyToHex(*key)) == key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::optional<std::size_t> end = uapi::findReplyEnd(bytes);
  const std::size_t step = 1 + (size % 13);
  check(findEndInPieces(bytes, step) == end);
  if (end) check(*end <= size && *end >= 1 && bytes[*end - 1] == '\n');

  const std::string_view reply = end ? bytes.substr(0, *end) : bytes;
  auto device = uapi::parseGetReply(reply);
  if (device.ok()) {
    check(device->name.empty());
    check(device->privateKey.has_value() == device->publicKey.has_value());
  }
  (void)uapi::parseSetReply(reply);

  if (size <= 256) checkLineParsers(bytes);
  return 0;
}
