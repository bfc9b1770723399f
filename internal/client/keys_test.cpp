#include "client/keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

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

std::string toBase64(const std::vector<std::uint8_t>& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.find('\0'));
  return text;
}

wgctrl::Key keyFromHex(const std::string& text) { return *keyFromBytes(*hexToBytes(text)); }

TEST(Keys, PublicKeyMatchesRfc7748Vectors) {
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
    auto derived = publicKeyOf(keyFromHex(c.privateKey));
    ASSERT_TRUE(derived.ok());
    EXPECT_EQ(*derived, keyFromHex(c.publicKey)) << c.privateKey;
  }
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

  std::string privateBase64 = toBase64(*hexToBytes(first->privateKey));
  std::string expected = toBase64(*hexToBytes(first->publicKey));
  EXPECT_EQ(runShell("echo " + privateBase64 + " | wg pubkey"), expected);
}

TEST(HexToBytes, DecodesEitherCaseHighNibbleFirst) {
  auto lower = hexToBytes("00ff10aB");
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(*lower, (std::vector<std::uint8_t>{0x00, 0xff, 0x10, 0xab}));
  auto empty = hexToBytes("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(HexToBytes, ErrorTexts) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"abc", "hex string must have even length"},
      {"zzz", "hex string must have even length"},  // length is checked first
      {"0g", "invalid hex character: g"},
      {"ax0z", "invalid hex character: x"},             // the leftmost bad character
      {"\xc3\xa9", "invalid hex character: \xc3\x83"},  // a byte shows as its Latin-1 character
      {" 0", "invalid hex character:  "},
  };
  for (const auto& c : cases) {
    auto decoded = hexToBytes(c.input);
    ASSERT_FALSE(decoded.ok()) << c.input;
    EXPECT_EQ(decoded.error().message(), c.error) << c.input;
  }
}

TEST(KeyStep, OnlyThirtyTwoBytesMakeAKey) {
  for (std::size_t size : {0u, 31u, 33u}) {
    auto key = keyFromBytes(std::vector<std::uint8_t>(size));
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), "incorrect key size: " + std::to_string(size));
  }
  EXPECT_TRUE(keyFromBytes(std::vector<std::uint8_t>(32)).ok());
}

}  // namespace
}  // namespace mesh::client
