#include "keys/hex.h"
#include "support/test_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mesh::keys {
namespace {

using testsupport::filledKey;

TEST(HexToBytes, DecodesEitherCaseHighNibbleFirst) {
  auto lower = hexToBytes("00ff10aB");
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(*lower, (std::vector<std::uint8_t>{0x00, 0xff, 0x10, 0xab}));
  auto empty = hexToBytes("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(HexToBytes, ErrorTexts) {
  // "\xc3\xa9" is one UTF-8 character but two bytes; the first, 0xc3, is refused and shown as
  // U+00C3, itself encoded c3 83.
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

TEST(KeyHex, RoundTripsInLowerCase) {
  Key key{};
  // The sum wraps past 255: i = 10 gives 0xfa and i = 11 gives 259 - 256 = 0x03, so bytes written
  // with a leading zero are covered too.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 9 + 0xa0);
  std::string hex = keyToHex(key);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 6), "a0a9b2");
  EXPECT_EQ(keyFromHex(hex), key);
}

TEST(KeyHex, AcceptsUpperCase) { EXPECT_EQ(keyFromHex(std::string(64, 'A')), filledKey(0xaa)); }

TEST(KeyHex, RefusesWrongLengthOrDigits) {
  // The last three texts are 64 characters long, so they get past the length test and fail on a
  // digit.
  for (std::string text :
       {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
        std::string(62, 'a') + " a", std::string(63, 'a') + "\n"}) {
    EXPECT_FALSE(keyFromHex(text).has_value()) << text;
  }
}

TEST(KeyHex, AppendsToTextAlreadyThere) {
  std::string out = "private_key=";
  const std::uint8_t bytes[] = {0x0f, 0xa0};
  // sizeof equals the element count here only because each element is one byte.
  appendHex(bytes, sizeof(bytes), out);
  EXPECT_EQ(out, "private_key=0fa0");
  EXPECT_EQ(toHex(bytes, sizeof(bytes)), "0fa0");
}

}  // namespace
}  // namespace mesh::keys
