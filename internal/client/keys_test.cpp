#include "client/keys.h"

#include "support/host.h"
#include "support/test_keys.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace mesh::client {
namespace {

// The text and arithmetic cases of the keys (RFC 7748 vectors, hex error texts, the key step)
// are in internal/keys; here the client's own part, the drawing of a pair.

TEST(Keys, GeneratedPairsAreFreshLowercaseAndAgreeWithWgPubkey) {
  auto first = generateKeyPair();
  auto second = generateKeyPair();
  ASSERT_TRUE(first.ok() && second.ok());
  std::regex hex64("[0-9a-f]{64}");
  for (const auto* pair : {&*first, &*second}) {
    EXPECT_TRUE(std::regex_match(pair->privateKey, hex64));
    EXPECT_TRUE(std::regex_match(pair->publicKey, hex64));
  }
  EXPECT_NE(first->privateKey, second->privateKey);
  EXPECT_NE(first->publicKey, second->publicKey);

  const std::string privateBase64 = testsupport::hexToBase64(first->privateKey);
  EXPECT_EQ(testsupport::shellOutput("echo " + privateBase64 + " | wg pubkey"),
            testsupport::hexToBase64(first->publicKey) + "\n");
}

}  // namespace
}  // namespace mesh::client
