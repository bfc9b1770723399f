// Fixed keys for tests and benchmarks, and the base64 text `wg` shows keys as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wgctrl/wgctrl.h"

namespace mesh::testsupport {

// A fixed test key: 32 bytes of `seed`, as 64 hexadecimal characters.
std::string testKeyHex(unsigned char seed);

// Deterministic distinct keys for test peers, never a device's own.
wgctrl::Key testKey(std::uint32_t index);

// Key text (hexadecimal) as `wg` shows keys (base64).
std::string hexToBase64(const std::string& hex);
std::optional<wgctrl::Key> keyFromHex(const std::string& hex);
std::string keyToBase64(const wgctrl::Key& key);
std::optional<wgctrl::Key> keyFromBase64(const std::string& text);

}  // namespace mesh::testsupport
