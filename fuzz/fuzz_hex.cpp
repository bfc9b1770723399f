// Hexadecimal key text as the controller and the key files give it: hexToBytes must give half
// as many bytes as characters, and those bytes written out again in lowercase must be the input
// in lowercase. Text it refuses must hold an odd count or a character that is not a hex digit.
#include "keys/hex.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bytes = mesh::keys::hexToBytes(text);
  const bool wellFormed = size % 2 == 0 && std::all_of(text.begin(), text.end(), isHexDigit);
  check(bytes.ok() == wellFormed);
  if (!bytes.ok()) {
    check(!bytes.error().message().empty());
    check(!mesh::keys::keyFromHex(text).has_value());
    return 0;
  }
  check(bytes->size() == size / 2);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string encoded;
  for (std::uint8_t byte : *bytes) {
    encoded += kDigits[byte >> 4];
    encoded += kDigits[byte & 0x0f];
  }
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
  check(encoded == lowered);
  // The key step takes exactly the 32-byte results.
  check(mesh::keys::keyFromBytes(*bytes).ok() == (bytes->size() == 32));
  // The key reader of the user-space protocol agrees with the two steps.
  const auto key = mesh::keys::keyFromHex(text);
  check(key.has_value() == (bytes->size() == 32));
  if (key) check(std::equal(key->begin(), key->end(), bytes->begin(), bytes->end()));
  return 0;
}
