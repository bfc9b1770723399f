#include "keys/base64.h"

#include <sodium.h>

namespace mesh::keys {

std::string keyToBase64(const Key& key) {
  char text[sodium_base64_ENCODED_LEN(sizeof(Key), sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof(text), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  return text;
}

std::optional<Key> keyFromBase64(std::string_view text) {
  Key key{};
  std::size_t length = 0;
  // Without an end pointer, libsodium refuses text left over after the key.
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != key.size()) {
    return std::nullopt;
  }
  return key;
}

}  // namespace mesh::keys
