// Base64 text (the standard alphabet, padded): keys as `wg` shows and reads them, and any bytes
// (a proxy's Basic credentials).
#pragma once

#include "keys/key.h"

#include <optional>
#include <string>
#include <string_view>

namespace mesh::keys {

std::string toBase64(std::string_view bytes);
std::string keyToBase64(const Key& key);
// Exactly the 44 characters of one key, else nullopt.
std::optional<Key> keyFromBase64(std::string_view text);

}  // namespace mesh::keys
