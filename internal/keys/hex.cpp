/*
 * Converts bytes to hexadecimal text and back. Reading goes through one digit reader, hexValue,
 * which signals a bad digit with -1; hexToBytes and keyFromBytes turn a failure into an Error,
 * while keyFromHex answers nullopt for a bad length and a bad digit alike. Writing ends in
 * appendHex, which alone fixes the digits and their order.
 */
#include "keys/hex.h"

#include <cstring>

namespace mesh::keys {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The Latin-1 character of a byte's value, in UTF-8, as the error text shows it.
std::string characterText(unsigned char c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  // Two-byte UTF-8 for 0x80 to 0xff: 0xc3 gives 0xc0 | 3 = 0xc3 and 0x80 | 3 = 0x83.
  return {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
}

}  // namespace

void appendHex(const std::uint8_t* bytes, std::size_t size, std::string& out) {
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0f]);
  }
}

std::string toHex(const std::uint8_t* bytes, std::size_t size) {
  std::string text;
  // Reserved in full, so appendHex does not regrow the string and leave a partial copy behind.
  text.reserve(size * 2);
  appendHex(bytes, size, text);
  return text;
}

std::string keyToHex(const Key& key) { return toHex(key.data(), key.size()); }

Result<std::uint8_t> hexToByte(unsigned char c) {
  int value = hexValue(c);
  if (value < 0) return errorf("invalid hex character: {}", characterText(c));
  return static_cast<std::uint8_t>(value);
}

Result<std::vector<std::uint8_t>> hexToBytes(std::string_view text) {
  if (text.size() % 2 != 0) return Error("hex string must have even length");
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // The high digit is decoded first and a failure returns at once, which makes the error name
    // the leftmost bad character.
    MESH_ASSIGN_OR_RETURN(std::uint8_t high, hexToByte(static_cast<unsigned char>(text[i])));
    MESH_ASSIGN_OR_RETURN(std::uint8_t low, hexToByte(static_cast<unsigned char>(text[i + 1])));
    bytes[i / 2] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

Result<Key> keyFromBytes(const std::vector<std::uint8_t>& bytes) {
  Key key{};
  // Must precede the memcpy, which reads key.size() bytes from the vector whatever its length.
  if (bytes.size() != key.size()) return errorf("incorrect key size: {}", bytes.size());
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

std::optional<Key> keyFromHex(std::string_view text) {
  Key key{};
  if (text.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    int high = hexValue(static_cast<unsigned char>(text[2 * i]));
    int low = hexValue(static_cast<unsigned char>(text[2 * i + 1]));
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

}  // namespace mesh::keys
