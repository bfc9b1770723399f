/*
 * Draws a fresh WireGuard private key from the kernel's random source, derives its public key and
 * returns both as hex text.
 */
#include "client/keys.h"

#include "errors/errno_text.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>

namespace mesh::client {
namespace {

Status fillRandom(std::uint8_t* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // One call may deliver fewer bytes than asked, so the loop goes on where the last one stopped:
    // after 20 of 32 bytes the next asks for 12 at buffer + 20.
    ssize_t n = getrandom(buffer + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errorf("getrandom: {}", errnoText(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return success();
}

}  // namespace

Result<KeyPair> generateKeyPair() {
  if (sodium_init() < 0) {
    return Error("libsodium failed to initialise");
  }
  wgctrl::Key secret{};
  MESH_TRY(fillRandom(secret.data(), secret.size()));
  auto product = publicKeyOf(secret);
  if (!product.ok()) {
    wipe(secret.data(), secret.size());
    return product.error().wrap("public key");
  }
  KeyPair pair{keys::keyToHex(secret), keys::keyToHex(*product)};
  wipe(secret.data(), secret.size());
  return pair;
}

}  // namespace mesh::client
