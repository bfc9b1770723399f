// WireGuard keys as the agent carries them: 32 bytes as 64 lowercase hexadecimal characters.
#pragma once

#include "errors/result.h"
#include "wgctrl/wgctrl.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::client {

struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};

// 32 bytes from getrandom(2), kept unclamped as drawn, and their X25519 product with the base
// point.
Result<KeyPair> generateKeyPair();

// X25519 of a private key and the base point (u = 9).
Result<wgctrl::Key> publicKeyOf(const wgctrl::Key& privateKey);

// Text of even length from 0-9, a-f, A-F into bytes, high four bits first.
Result<std::vector<std::uint8_t>> hexToBytes(std::string_view hexStr);
Result<std::uint8_t> hexToByte(unsigned char c);

// The key step: exactly 32 bytes make a key ("incorrect key size: %d").
Result<wgctrl::Key> keyFromBytes(const std::vector<std::uint8_t>& bytes);

// Overwrites a secret's memory so that it does not outlive its use.
void wipe(void* data, std::size_t size);

}  // namespace mesh::client
