// Hexadecimal key text, as the controller sends keys and the user-space protocol carries them:
// two characters a byte, high four bits first; written in lowercase, read in either case.
#pragma once

#include "errors/result.h"
#include "keys/key.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::keys {

// Appends the lowercase text of the bytes to out (no temporary copy of a secret is made).
void appendHex(const std::uint8_t* bytes, std::size_t size, std::string& out);
std::string toHex(const std::uint8_t* bytes, std::size_t size);
std::string keyToHex(const Key& key);

// Text of even length from 0-9, a-f, A-F into bytes. The error names the leftmost bad character
// ("invalid hex character: g"), a byte above 0x7f as its Latin-1 character.
Result<std::vector<std::uint8_t>> hexToBytes(std::string_view text);
Result<std::uint8_t> hexToByte(unsigned char c);

// Exactly 32 bytes make a key ("incorrect key size: 31").
Result<Key> keyFromBytes(const std::vector<std::uint8_t>& bytes);

// Exactly 64 hexadecimal characters of either case, else nullopt: for readers whose errors must
// not quote the text (it may be a private key).
std::optional<Key> keyFromHex(std::string_view text);

}  // namespace mesh::keys
