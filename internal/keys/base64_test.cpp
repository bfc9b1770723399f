/*
 * Pins the written form of keys at both extremes, all zero bits and all one bits, then checks
 * reading back and refusal.
 */
#include "keys/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace mesh::keys {
namespace {

TEST(KeyBase64, WritesTheStandardPaddedAlphabet) {
  Key zero{};
  EXPECT_EQ(keyToBase64(zero), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  Key ones{};
  ones.fill(0xff);
  // 256 one bits fill 42 groups of six ('/') and leave 1111, extended to 111100 = 60, which is
  // '8'.
  EXPECT_EQ(keyToBase64(ones), "//////////////////////////////////////////8=");
}

TEST(KeyBase64, RoundTrips) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  EXPECT_EQ(keyFromBase64(keyToBase64(key)), key);
}

TEST(KeyBase64, RefusesAnythingButOneKey) {
  const std::string good = keyToBase64(Key{});
  // The last text has the right length, 44, so only its characters can get it refused.
  for (std::string text : {std::string(), good.substr(0, 43), good + "A", good + "\n",
                           std::string("AAAA"), std::string(43, '!') + "="}) {
    EXPECT_FALSE(keyFromBase64(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace mesh::keys
