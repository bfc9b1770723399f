// Base64 key text (the standard alphabet, padded), as `wg` shows and reads keys.
#pragma once

#include "keys/key.h"

#include <optional>
#include <string>
#include <string_view>

namespace mesh::keys {

std::string keyToBase64(const Key& key);
// Exactly the 44 characters of one key, else nullopt.
std::optional<Key> keyFromBase64(std::string_view text);

}  // namespace mesh::keys
