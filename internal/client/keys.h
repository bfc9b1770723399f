// WireGuard keys as the agent carries them: 32 bytes as 64 lowercase hexadecimal characters. The
// key text and the public-key arithmetic live in the keys library; the client adds the drawing of
// a fresh pair and names those helpers in its own namespace.
#pragma once

#include "errors/result.h"
#include "keys/hex.h"
#include "keys/key.h"
#include "keys/public_key.h"
#include "wgctrl/wgctrl.h"

#include <string>

namespace mesh::client {

struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};

// 32 bytes from getrandom(2), kept unclamped as drawn, and their X25519 product with the base
// point.
Result<KeyPair> generateKeyPair();

using keys::hexToByte;
using keys::hexToBytes;
using keys::keyFromBytes;
using keys::publicKeyOf;
using keys::wipe;

}  // namespace mesh::client
