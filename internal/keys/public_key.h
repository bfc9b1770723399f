// The public key of a private key: X25519 of the private key and the base point (u = 9).
#pragma once

#include "errors/result.h"
#include "keys/key.h"

namespace mesh::keys {

// X25519 clamps the scalar itself, so a private key works whether or not it was stored clamped.
Result<Key> publicKeyOf(const Key& privateKey);

}  // namespace mesh::keys
