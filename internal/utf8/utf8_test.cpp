/*
 * Checks UTF-8 validation at the edges of the well-formed ranges, and the replacement of invalid
 * bytes.
 */
#include "utf8/utf8.h"

#include <gtest/gtest.h>

namespace mesh::utf8 {
namespace {

TEST(Utf8, ValidityFollowsTheWellFormedTable) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(
      isValidUtf8("abc\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80"
                  "\xF4\x8F\xBF\xBF"));
  for (const char* bad : {"\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
                          "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xC2", "\xE1\x80"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
  // E1 80 lacks its third byte, so both bytes are replaced separately and "z" survives.
  EXPECT_EQ(toValidUtf8("a\xE1\x80z\xFF"), "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD");
}

}  // namespace
}  // namespace mesh::utf8
