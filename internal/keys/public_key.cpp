/*
 * Derives a public key with libsodium, turning its failure codes into an Error.
 */
#include "keys/public_key.h"

#include <sodium.h>

namespace mesh::keys {

Result<Key> publicKeyOf(const Key& privateKey) {
  // Returns 1 when already initialised, so repeated calls pass; only a negative value is a
  // failure.
  if (sodium_init() < 0) return Error("libsodium failed to initialise");
  Key product{};
  if (crypto_scalarmult_curve25519_base(product.data(), privateKey.data()) != 0) {
    return Error("X25519 failed");
  }
  return product;
}

}  // namespace mesh::keys
