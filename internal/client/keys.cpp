#include "client/keys.h"

#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace mesh::client {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string toHex(const std::uint8_t* bytes, std::size_t size) {
  std::string text(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return text;
}

Status fillRandom(std::uint8_t* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t n = getrandom(buffer + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errorf("getrandom: {}", std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return success();
}

// The Latin-1 character of a byte's value, in UTF-8, as the error text shows it.
std::string characterText(unsigned char c) {
  if (c < 0x80) {
    return std::string(1, static_cast<char>(c));
  }
  return {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
}

}  // namespace

void wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

Result<KeyPair> generateKeyPair() {
  if (sodium_init() < 0) {
    return Error("libsodium failed to initialise");
  }
  wgctrl::Key secret{};
  auto drawn = fillRandom(secret.data(), secret.size());
  if (!drawn.ok()) {
    return drawn.error();
  }
  auto product = publicKeyOf(secret);
  if (!product.ok()) {
    wipe(secret.data(), secret.size());
    return product.error();
  }
  KeyPair pair{toHex(secret.data(), secret.size()), toHex(product->data(), product->size())};
  wipe(secret.data(), secret.size());
  return pair;
}

Result<wgctrl::Key> publicKeyOf(const wgctrl::Key& privateKey) {
  if (sodium_init() < 0) {
    return Error("libsodium failed to initialise");
  }
  wgctrl::Key product{};
  // X25519 clamps the scalar itself; the private key stays as drawn.
  if (crypto_scalarmult_base(product.data(), privateKey.data()) != 0) {
    return Error("X25519 failed");
  }
  return product;
}

Result<std::uint8_t> hexToByte(unsigned char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint8_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<std::uint8_t>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<std::uint8_t>(c - 'A' + 10);
  }
  return errorf("invalid hex character: {}", characterText(c));
}

Result<std::vector<std::uint8_t>> hexToBytes(std::string_view hexStr) {
  if (hexStr.size() % 2 != 0) {
    return Error("hex string must have even length");
  }
  std::vector<std::uint8_t> bytes(hexStr.size() / 2);
  for (std::size_t i = 0; i < hexStr.size(); i += 2) {
    auto high = hexToByte(static_cast<unsigned char>(hexStr[i]));
    if (!high.ok()) {
      return high.error();
    }
    auto low = hexToByte(static_cast<unsigned char>(hexStr[i + 1]));
    if (!low.ok()) {
      return low.error();
    }
    bytes[i / 2] = static_cast<std::uint8_t>(*high * 16 + *low);
  }
  return bytes;
}

Result<wgctrl::Key> keyFromBytes(const std::vector<std::uint8_t>& bytes) {
  wgctrl::Key key{};
  if (bytes.size() != key.size()) {
    return errorf("incorrect key size: {}", bytes.size());
  }
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

}  // namespace mesh::client
