#include <gtest/gtest.h>

#include "flags/quote.h"

namespace mesh::flags {
namespace {

struct QuoteCase {
  std::string text;
  std::string quoted;
};

class Quote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, EscapesWhatIsNotPrintable) { EXPECT_EQ(quote(GetParam().text), GetParam().quoted); }

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Texts, Quote,
    ::testing::Values(
        QuoteCase{"", R"("")"}, QuoteCase{"localhost:8080", R"("localhost:8080")"},
        QuoteCase{"a b~", R"("a b~")"}, QuoteCase{R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
        QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"\0\x01\x1f\x7f"s, R"("\x00\x01\x1f\x7f")"},
        // Printable characters beyond ASCII stay as they are.
        QuoteCase{"café ünïcödé", R"("café ünïcödé")"}, QuoteCase{"日本語", R"("日本語")"},
        QuoteCase{"\U0001F600", "\"\U0001F600\""}, QuoteCase{"\uFFFD", "\"\uFFFD\""},
        QuoteCase{"\U00011F04", "\"\U00011F04\""},  // a letter new in Unicode 15.0
        // Separators, format characters, private use and unassigned code points are escaped.
        QuoteCase{"\u0085\u00A0\u00AD", R"("\u0085\u00a0\u00ad")"},
        QuoteCase{"\u2028\u200B\u3000", R"("\u2028\u200b\u3000")"},
        QuoteCase{"\uE000\u0378\uFFFF", R"("\ue000\u0378\uffff")"},
        QuoteCase{"\U000F0000\U0010FFFF\U000E0001", R"("\U000f0000\U0010ffff\U000e0001")"},
        // Bytes that are not valid UTF-8 are escaped one by one.
        QuoteCase{"\xff", R"("\xff")"}, QuoteCase{"a\x80z", R"("a\x80z")"},
        QuoteCase{"\xc0\x80", R"("\xc0\x80")"},                  // overlong
        QuoteCase{"\xe0\x9f\xbf", R"("\xe0\x9f\xbf")"},          // overlong
        QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
        QuoteCase{"\xe2\x82", R"("\xe2\x82")"},                  // cut short
        QuoteCase{"\xe2\x82x\xe2\x82\xac", R"("\xe2\x82x€")"}));

TEST(IsPrintable, FollowsTheCategoryRule) {
  EXPECT_TRUE(isPrintable(U' '));
  EXPECT_TRUE(isPrintable(U'~'));
  EXPECT_FALSE(isPrintable(U'\t'));
  EXPECT_FALSE(isPrintable(0x7F));
  EXPECT_FALSE(isPrintable(0xA0));
  EXPECT_TRUE(isPrintable(0xA1));
  EXPECT_TRUE(isPrintable(0x0301));  // combining mark
  EXPECT_FALSE(isPrintable(0xD800));
  EXPECT_FALSE(isPrintable(0x110000));
}

}  // namespace
}  // namespace mesh::flags
