#include "support/test_keys.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace mesh::testsupport {

std::string testKeyHex(unsigned char seed) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 32; ++i) {
    text += digits[seed >> 4];
    text += digits[seed & 15];
  }
  return text;
}

wgctrl::Key testKey(std::uint32_t index) {
  // splitmix64 of distinct counters: fixed, distinct keys that are never a device's own.
  wgctrl::Key key{};
  for (std::size_t chunk = 0; chunk < key.size() / 8; ++chunk) {
    std::uint64_t z = (std::uint64_t{index} * 4 + chunk + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(key.data() + chunk * 8, &z, 8);
  }
  return key;
}

namespace {

std::string bytesToBase64(const unsigned char* bytes, std::size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

}  // namespace

std::string hexToBase64(const std::string& hex) {
  std::vector<unsigned char> bytes(hex.size() / 2);
  std::size_t length = 0;
  sodium_hex2bin(bytes.data(), bytes.size(), hex.c_str(), hex.size(), nullptr, &length, nullptr);
  return bytesToBase64(bytes.data(), length);
}

std::optional<wgctrl::Key> keyFromHex(const std::string& hex) {
  wgctrl::Key key{};
  std::size_t length = 0;
  if (sodium_hex2bin(key.data(), key.size(), hex.c_str(), hex.size(), nullptr, &length, nullptr) !=
          0 ||
      length != key.size()) {
    return std::nullopt;
  }
  return key;
}

std::string keyToBase64(const wgctrl::Key& key) { return bytesToBase64(key.data(), key.size()); }

std::optional<wgctrl::Key> keyFromBase64(const std::string& text) {
  wgctrl::Key key{};
  std::size_t length = 0;
  if (sodium_base642bin(key.data(), key.size(), text.c_str(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != key.size()) {
    return std::nullopt;
  }
  return key;
}

}  // namespace mesh::testsupport
