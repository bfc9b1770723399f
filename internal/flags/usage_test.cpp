/*
 * Compares whole usage listings with expected text, covering order, defaults, line breaks and an
 * empty table.
 */
#include <gtest/gtest.h>

#include "flags/usage.h"

namespace mesh::flags {
namespace {

// Byte order puts "Alpha" before "alpha" and "off" before "on". The default of "Alpha" holds a
// quotation mark, a backslash and a tab, so it also shows that defaults are escaped.
TEST(UsageListing, SortsByNameAndShowsOnlyNonZeroDefaults) {
  constexpr Option options[] = {
      textOption("zeta", "", "Last one"),
      boolOption("on", true, "Starts on"),
      boolOption("off", false, "Starts off"),
      textOption("Alpha", "a\"b\\c\td", "Upper case sorts first"),
      textOption("alpha", "x", "Two lines\nof usage"),
  };
  EXPECT_EQ(usageListing("agent", options),
            "Usage of agent:\n"
            "  -Alpha string\n"
            "    \tUpper case sorts first (default \"a\\\"b\\\\c\\td\")\n"
            "  -alpha string\n"
            "    \tTwo lines\n"
            "    \tof usage (default \"x\")\n"
            "  -off\n"
            "    \tStarts off\n"
            "  -on\n"
            "    \tStarts on (default true)\n"
            "  -zeta string\n"
            "    \tLast one\n");
}

TEST(UsageListing, NoOptionsGivesTheHeadingAlone) {
  EXPECT_EQ(usageListing("", {}), "Usage of :\n");
}

}  // namespace
}  // namespace mesh::flags
