/*
 * Checks key derivation against published pairs, and that wipe leaves zeros.
 */
#include "keys/public_key.h"

#include "keys/hex.h"

#include <gtest/gtest.h>

namespace mesh::keys {
namespace {

TEST(PublicKey, MatchesRfc7748Vectors) {
  // Alice's and Bob's key pairs of RFC 7748, section 6.1.
  struct Case {
    const char* privateKey;
    const char* publicKey;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    // keyFromHex is dereferenced unchecked, so each text in the table must be 64 hexadecimal
    // digits.
    auto derived = publicKeyOf(*keyFromHex(c.privateKey));
    ASSERT_TRUE(derived.ok());
    EXPECT_EQ(*derived, *keyFromHex(c.publicKey)) << c.privateKey;
  }
}

TEST(PublicKey, WipeClearsTheSecret) {
  Key secret{};
  // A non-zero fill, since an all-zero key would pass even if wipe did nothing.
  secret.fill(0x5a);
  wipe(secret.data(), secret.size());
  EXPECT_EQ(secret, Key{});
}

}  // namespace
}  // namespace mesh::keys
