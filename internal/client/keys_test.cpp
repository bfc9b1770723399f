#include "client/keys.h"

#include "keys/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <string>

namespace mesh::client {
namespace {

std::string runShell(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
    output += buffer;
  }
  pclose(pipe);
  while (!output.empty() && output.back() == '\n') {
    output.pop_back();
  }
  return output;
}

// The text and arithmetic cases of the keys (RFC 7748 vectors, hex error texts, the key step)
// are in internal/keys; here the client's own part, the drawing of a pair.

std::string toBase64(const std::string& hex) {
  return keys::keyToBase64(*keys::keyFromHex(hex));
}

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

  std::string privateBase64 = toBase64(first->privateKey);
  std::string expected = toBase64(first->publicKey);
  EXPECT_EQ(runShell("echo " + privateBase64 + " | wg pubkey"), expected);
}

}  // namespace
}  // namespace mesh::client
