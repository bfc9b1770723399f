/*
 * Exercises the helpers under the decoder on their own: name matching without regard to case,
 * repair of JSON strings before parsing, and conversion of a double to a whole number.
 */
#include "jsonwire/member_name.h"
#include "jsonwire/string_repair.h"
#include "jsonwire/whole_number.h"

#include <gtest/gtest.h>

#include <array>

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
