#include "support/test_keys.h"

#include "keys/base64.h"
#include "keys/hex.h"

#include <cstring>

namespace mesh::testsupport {

wgctrl::Key filledKey(unsigned char seed) {
  wgctrl::Key key{};
  key.fill(seed);
  return key;
}

std::string testKeyHex(unsigned char seed) { return keys::keyToHex(filledKey(seed)); }

wgctrl::Key numberedKey(std::uint32_t number, std::uint8_t salt) {
  wgctrl::Key key{};
  std::memcpy(key.data(), &number, sizeof(number));
  key[31] = salt;
  return key;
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

// Key text goes through the agent's own key library: one hex and one base64 in the tree.
std::string hexToBase64(const std::string& hex) {
  std::optional<wgctrl::Key> key = keys::keyFromHex(hex);
  return key ? keys::keyToBase64(*key) : std::string();
}

std::optional<wgctrl::Key> keyFromHex(const std::string& hex) { return keys::keyFromHex(hex); }

std::string keyToBase64(const wgctrl::Key& key) { return keys::keyToBase64(key); }

std::optional<wgctrl::Key> keyFromBase64(const std::string& text) {
  return keys::keyFromBase64(text);
}

}  // namespace mesh::testsupport
