// Fixed keys for tests and benchmarks, and the base64 text `wg` shows keys as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wgctrl/wgctrl.h"

namespace mesh::testsupport {

// The fixed test keys. A key of 32 bytes of `seed` (filledKey), and its 64 hexadecimal
// characters as the controller sends keys (testKeyHex).
wgctrl::Key filledKey(unsigned char seed);
std::string testKeyHex(unsigned char seed);
// A key numbered `number` (its first four bytes, in host order) with `salt` in its last byte, the
// rest zero: the keys the netlink message tests pin byte for byte.
wgctrl::Key numberedKey(std::uint32_t number, std::uint8_t salt = 0);

// Deterministic distinct keys for test peers, never a device's own.
wgctrl::Key testKey(std::uint32_t index);

// Key text (hexadecimal) as `wg` shows keys (base64).
std::string hexToBase64(const std::string& hex);
std::optional<wgctrl::Key> keyFromHex(const std::string& hex);
std::string keyToBase64(const wgctrl::Key& key);
std::optional<wgctrl::Key> keyFromBase64(const std::string& text);

}  // namespace mesh::testsupport
