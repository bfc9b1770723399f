#include "keys/base64.h"

#include <sodium.h>

namespace mesh::keys {

std::string toBase64(std::string_view bytes) {
  // libsodium writes the text and its terminating NUL.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

std::string keyToBase64(const Key& key) {
  return toBase64(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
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
