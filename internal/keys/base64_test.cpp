#include "keys/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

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

// The test vectors of RFC 4648: every padding case.
TEST(Base64, WritesAnyBytesPadded) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\0\xff", 2), "AP8="}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(toBase64(bytes), text) << bytes;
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
