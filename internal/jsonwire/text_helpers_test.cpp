#include "jsonwire/member_name.h"
#include "jsonwire/repairing_iterator.h"
#include "jsonwire/string_repair.h"
#include "jsonwire/whole_number.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace mesh::jsonwire {
namespace {

TEST(FoldEquals, MatchesUnderSimpleCaseFolding) {
  EXPECT_TRUE(foldEquals("type", "type"));
  EXPECT_TRUE(foldEquals("TYPE", "type"));
  EXPECT_TRUE(foldEquals("Keep_Alive", "keep_alive"));
  EXPECT_TRUE(
      foldEquals("\xE2\x84\xAA"
                 "eep_alive",
                 "keep_alive"));  // Kelvin sign
  EXPECT_TRUE(
      foldEquals("\xC5\xBF"
                 "ubnets",
                 "subnets"));  // long s
  EXPECT_FALSE(
      foldEquals("\xC5\xBF"
                 "ubnets",
                 "kubnets"));
  EXPECT_FALSE(foldEquals("\xE2\x84\xAA", "s"));
  EXPECT_FALSE(
      foldEquals("node_\xC4\xB0"
                 "d",
                 "node_id"));  // capital I with dot above
  EXPECT_FALSE(
      foldEquals("node_\xC4\xB1"
                 "d",
                 "node_id"));  // dotless i
  EXPECT_FALSE(foldEquals("typ", "type"));
  EXPECT_FALSE(foldEquals("types", "type"));
  EXPECT_FALSE(foldEquals("", "type"));
  EXPECT_FALSE(foldEquals("node-id", "node_id"));
}

// The result is the position in the key array, or -1 for an unknown name.
TEST(MatchMemberName, FindsTheKeyIndex) {
  constexpr std::array<std::string_view, 2> keys = {"type", "payload"};
  EXPECT_EQ(matchMemberName("type", keys), 0);
  EXPECT_EQ(matchMemberName("PayLoad", keys), 1);
  EXPECT_EQ(matchMemberName("other", keys), -1);
}

// No value means no repair was needed. The first text holds a valid surrogate pair, an escaped
// quote and an escaped backslash right before the closing quote.
TEST(RepairJsonStrings, LeavesCleanTextAlone) {
  EXPECT_FALSE(repairJsonStrings(R"({"a":"\u00e9\ud83d\ude00\"x\\","b":[1,2]})").has_value());
  EXPECT_FALSE(repairJsonStrings("{\"\xC3\xA9\":\"\xF0\x9F\x98\x80\"}").has_value());
}

TEST(RepairJsonStrings, ReplacesInvalidBytesAndLoneSurrogatesInsideStringsOnly) {
  EXPECT_EQ(repairJsonStrings("[\"a\xFF\",\xFF]"), "[\"a\xEF\xBF\xBD\",\xFF]");
  EXPECT_EQ(repairJsonStrings(R"(["\udc00\ud800\ud800\udc00\\ud800"])"),
            R"(["\ufffd\ufffd\ud800\udc00\\ud800"])");
  EXPECT_EQ(repairJsonStrings(R"(["\uD800"])"), R"(["\ufffd"])");
  // A quote escaped inside a string does not end it.
  EXPECT_EQ(repairJsonStrings("[\"\\\"\xC0\"]"), "[\"\\\"\xEF\xBF\xBD\"]");
}

// What the parser reads through RepairingIterator.
std::string readThrough(std::string_view text) {
  RepairingWalk walk{.text = text};
  std::string out;
  for (RepairingIterator at(&walk, 0), end(&walk, text.size()); at != end; ++at) {
    out += *at;
  }
  EXPECT_EQ(walk.reached, text.size());
  return out;
}

TEST(RepairingIterator, ReadsWhatTheRepairedCopyHolds) {
  const std::vector<std::string> texts = {
      "",
      R"({"a":"\u00e9\ud83d\ude00\"x\\","b":[1,2]})",
      "[\"a\xFF\",\xFF]",
      R"(["\udc00\ud800\ud800\udc00\\ud800"])",
      "[\"\\\"\xC0\"]",
      "\"\xFF",  // a string the text ends in
      "[\"\\",   // an escape the text ends in
      "[\"\\ud800\"]",
      "[\"\\ud800\\u12\"]",
      "[\"\xE0\x80\xF4\x90\x80\x80\xED\xA0\x80\xC3\xA9\"]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(readThrough(text), repairJsonStrings(text).value_or(text));
  }
  // Texts of the pieces that make and break strings, escapes and sequences.
  const std::array<std::string_view, 14> pieces = {"\"",   "\\",   "u",    "d800", "dc00",
                                                   "00e9", "\xFF", "\xC3", "\xA9", "\xF0\x9F",
                                                   "a",    ":",    "\\u",  "\xED"};
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int count = static_cast<int>(random() % 24);
    for (int j = 0; j < count; ++j) {
      text += pieces[random() % pieces.size()];
    }
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_EQ(readThrough(text), repairJsonStrings(text).value_or(text));
  }
}

TEST(WholeNumberInt64, FollowsTheShortestText) {
  EXPECT_EQ(wholeNumberInt64(25.0), 25);
  EXPECT_EQ(wholeNumberInt64(-5.0), -5);
  EXPECT_EQ(wholeNumberInt64(25.5), std::nullopt);
  EXPECT_EQ(wholeNumberInt64(1e21), std::nullopt);
  // The shortest digits give 999999999999999900000, beyond int64.
  EXPECT_EQ(wholeNumberInt64(999999999999999868928.0), std::nullopt);  // plain text, too big
  EXPECT_EQ(wholeNumberInt64(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(wholeNumberInt64(1e18), 1000000000000000000);
}

}  // namespace
}  // namespace mesh::jsonwire
