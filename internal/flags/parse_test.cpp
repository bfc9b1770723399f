/*
 * Runs parse() against one small option table and compares outcome, values, remaining arguments
 * and written text. The parameterized suites split the command lines by outcome: accepted ones
 * must write nothing, rejected ones must write the message and then the listing, and help must
 * write the listing alone. They go through parseArgs(), which collects the output in a string in
 * place of standard error. The single tests at the end cover stopping at the first error, the
 * program name and lookups of unknown names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flags/flags.h"

namespace mesh::flags {
namespace {

// The defaults matter to the cases below: "addr" has a non-empty one, so "-addr=" can show that an
// empty value replaces it, and "verbose" starts false.
constexpr Option kOptions[] = {
    textOption("name", "", "Node name"),
    textOption("addr", "localhost:1", "Address"),
    boolOption("verbose", false, "Talk more"),
};

// The listing is sorted by name, so "addr" comes before "name" although the table has them the
// other way round. The empty default of "name" and the false one of "verbose" are not shown.
constexpr std::string_view kUsage =
    "Usage of prog:\n"
    "  -addr string\n"
    "    \tAddress (default \"localhost:1\")\n"
    "  -name string\n"
    "    \tNode name\n"
    "  -verbose\n"
    "    \tTalk more\n";

struct Parsed {
  ParseResult result;
  std::string output;
};

Parsed parseArgs(const std::vector<std::string>& args) {
  Parsed parsed;
  // The callback appends, so the text compares equal however many pieces it arrives in. It refers
  // to the local variable, which is enough because parse() calls it before returning.
  parsed.result =
      parse("prog", kOptions, args, [&parsed](std::string_view text) { parsed.output += text; });
  return parsed;
}

// The expected values cover the whole table, so a case also proves that options it does not
// mention kept their defaults.
struct AcceptedCase {
  std::vector<std::string> args;
  std::string name;
  std::string addr;
  bool verbose;
  std::vector<std::string> remaining;
};

class Accepted : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(Accepted, SetsValuesAndKeepsTheRest) {
  const AcceptedCase& c = GetParam();
  Parsed parsed = parseArgs(c.args);
  // Stops the case here if parsing failed, and prints the written message to show why.
  ASSERT_EQ(parsed.result.outcome, Outcome::kOk) << parsed.output;
  EXPECT_EQ(parsed.output, "");
  EXPECT_EQ(parsed.result.exitStatus(), 0);
  EXPECT_EQ(parsed.result.values.text("name"), c.name);
  EXPECT_EQ(parsed.result.values.text("addr"), c.addr);
  EXPECT_EQ(parsed.result.values.boolean("verbose"), c.verbose);
  EXPECT_EQ(parsed.result.remaining, c.remaining);
}

// Cases that end with "verbose" false first switch it on with "-verbose=1". False is the default,
// so without that step they would pass even if the second spelling were ignored. In "-verbose true
// -name gw-1" the word "true" is not taken as a value; it ends the options, so "name" stays empty
// and three arguments remain.
INSTANTIATE_TEST_SUITE_P(
    Syntax, Accepted,
    ::testing::Values(
        AcceptedCase{{}, "", "localhost:1", false, {}},
        AcceptedCase{{"-name", "web-1"}, "web-1", "localhost:1", false, {}},
        AcceptedCase{{"--name", "web-1"}, "web-1", "localhost:1", false, {}},
        AcceptedCase{{"--name=web-1"}, "web-1", "localhost:1", false, {}},
        AcceptedCase{{"-name=web-1", "-addr=h:2"}, "web-1", "h:2", false, {}},
        AcceptedCase{{"-name=a=b"}, "a=b", "localhost:1", false, {}},
        AcceptedCase{{"-name="}, "", "localhost:1", false, {}},
        AcceptedCase{{"-addr="}, "", "", false, {}},
        // A text option takes the next argument whatever it looks like.
        AcceptedCase{{"-name", "-verbose"}, "-verbose", "localhost:1", false, {}},
        AcceptedCase{{"-name", "--"}, "--", "localhost:1", false, {}},
        AcceptedCase{{"-name", ""}, "", "localhost:1", false, {}},
        // The first argument that is not an option ends the options.
        AcceptedCase{{"-name", "web-1", "extra", "words"},
                     "web-1",
                     "localhost:1",
                     false,
                     {"extra", "words"}},
        AcceptedCase{
            {"extra", "-name", "web-1"}, "", "localhost:1", false, {"extra", "-name", "web-1"}},
        AcceptedCase{{"-verbose", "true", "-name", "gw-1"},
                     "",
                     "localhost:1",
                     true,
                     {"true", "-name", "gw-1"}},
        AcceptedCase{{"-", "-name", "x"}, "", "localhost:1", false, {"-", "-name", "x"}},
        AcceptedCase{{"", "-name", "x"}, "", "localhost:1", false, {"", "-name", "x"}},
        // "--" ends the options and is dropped; only the first one.
        AcceptedCase{{"--", "-name", "x"}, "", "localhost:1", false, {"-name", "x"}},
        AcceptedCase{{"-name", "x", "--"}, "x", "localhost:1", false, {}},
        AcceptedCase{{"-name", "x", "--", "--"}, "x", "localhost:1", false, {"--"}},
        // The last occurrence wins.
        AcceptedCase{{"-name", "a", "--name=b"}, "b", "localhost:1", false, {}},
        AcceptedCase{{"-verbose", "-verbose=false"}, "", "localhost:1", false, {}},
        AcceptedCase{{"-verbose=0", "-verbose"}, "", "localhost:1", true, {}},
        // Boolean spellings.
        AcceptedCase{{"-verbose"}, "", "localhost:1", true, {}},
        AcceptedCase{{"--verbose"}, "", "localhost:1", true, {}},
        AcceptedCase{{"-verbose=1"}, "", "localhost:1", true, {}},
        AcceptedCase{{"-verbose=t"}, "", "localhost:1", true, {}},
        AcceptedCase{{"-verbose=T"}, "", "localhost:1", true, {}},
        AcceptedCase{{"-verbose=TRUE"}, "", "localhost:1", true, {}},
        AcceptedCase{{"-verbose=true"}, "", "localhost:1", true, {}},
        AcceptedCase{{"-verbose=True"}, "", "localhost:1", true, {}},
        AcceptedCase{{"-verbose=1", "-verbose=0"}, "", "localhost:1", false, {}},
        AcceptedCase{{"-verbose=1", "-verbose=f"}, "", "localhost:1", false, {}},
        AcceptedCase{{"-verbose=1", "-verbose=F"}, "", "localhost:1", false, {}},
        AcceptedCase{{"-verbose=1", "-verbose=FALSE"}, "", "localhost:1", false, {}},
        AcceptedCase{{"-verbose=1", "-verbose=false"}, "", "localhost:1", false, {}},
        AcceptedCase{{"-verbose=1", "-verbose=False"}, "", "localhost:1", false, {}}));

struct RejectedCase {
  std::vector<std::string> args;
  std::string message;
};

class Rejected : public ::testing::TestWithParam<RejectedCase> {};

// The message field has no line feed, while the written text has one between the message and the
// listing.
TEST_P(Rejected, WritesMessageThenUsageAndAsksForStatusTwo) {
  const RejectedCase& c = GetParam();
  Parsed parsed = parseArgs(c.args);
  ASSERT_EQ(parsed.result.outcome, Outcome::kError);
  EXPECT_EQ(parsed.result.exitStatus(), 2);
  EXPECT_EQ(parsed.result.message, c.message);
  EXPECT_EQ(parsed.output, c.message + "\n" + std::string(kUsage));
}

// Messages name an option with one dash however it was typed, so "--foo=1" is reported as "-foo".
// Names are case-sensitive, which makes "-Name" unknown, and "-n=a=b" is cut at its first "=",
// leaving "n". Syntax errors repeat the argument as typed. In the last case the invalid byte, the
// quotation mark and the line feed come out escaped, so the message stays on one line.
INSTANTIATE_TEST_SUITE_P(
    Syntax, Rejected,
    ::testing::Values(
        RejectedCase{{"-foo"}, "flag provided but not defined: -foo"},
        RejectedCase{{"--foo=1"}, "flag provided but not defined: -foo"},
        RejectedCase{{"-Name", "x"}, "flag provided but not defined: -Name"},
        RejectedCase{{"-name", "x", "-foo"}, "flag provided but not defined: -foo"},
        RejectedCase{{"-n=a=b"}, "flag provided but not defined: -n"},
        RejectedCase{{"---x"}, "bad flag syntax: ---x"},
        RejectedCase{{"---"}, "bad flag syntax: ---"},
        RejectedCase{{"-=x"}, "bad flag syntax: -=x"},
        RejectedCase{{"--=x"}, "bad flag syntax: --=x"},
        RejectedCase{{"-="}, "bad flag syntax: -="},
        RejectedCase{{"-name"}, "flag needs an argument: -name"},
        RejectedCase{{"-verbose", "--addr"}, "flag needs an argument: -addr"},
        RejectedCase{{"-verbose=yes"}, "invalid boolean value \"yes\" for -verbose: parse error"},
        RejectedCase{{"-verbose="}, "invalid boolean value \"\" for -verbose: parse error"},
        RejectedCase{{"-verbose= true"},
                     "invalid boolean value \" true\" for -verbose: parse error"},
        RejectedCase{{"-verbose=\xff\"\n"},
                     "invalid boolean value \"\\xff\\\"\\n\" for -verbose: parse error"}));

class Help : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Help, WritesUsageAloneAndAsksForStatusZero) {
  Parsed parsed = parseArgs(GetParam());
  ASSERT_EQ(parsed.result.outcome, Outcome::kHelp);
  EXPECT_EQ(parsed.result.exitStatus(), 0);
  EXPECT_EQ(parsed.output, kUsage);
}

// The table declares neither "h" nor "help", so these reach the built-in help request. In the last
// case "-foo" would be an error, but reading stops at "-h" before getting there.
INSTANTIATE_TEST_SUITE_P(Syntax, Help,
                         ::testing::Values(std::vector<std::string>{"-h"},
                                           std::vector<std::string>{"-help"},
                                           std::vector<std::string>{"--h"},
                                           std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"-help=no"},
                                           std::vector<std::string>{"-name", "x", "-h", "-foo"}));

// Both options are unknown, so a parser that read on would report "-bar" or both.
TEST(Parse, StopsAtTheFirstErrorWithoutReadingFurther) {
  Parsed parsed = parseArgs({"-foo", "-bar"});
  EXPECT_EQ(parsed.result.message, "flag provided but not defined: -foo");
}

TEST(Parse, ProgramNameIsUsedAsGiven) {
  std::string output;
  // The temporary vector lives until the end of this full expression, so the span made from it is
  // valid for the whole call.
  ParseResult result = parse("./bin/agent x", kOptions, std::vector<std::string>{"-h"},
                             [&output](std::string_view text) { output += text; });
  EXPECT_TRUE(output.starts_with("Usage of ./bin/agent x:\n")) << output;
}

// Unknown names must not fail or disturb known ones; the last check confirms that a declared
// option still reads as its default.
TEST(Values, UnknownNamesReadAsZeroValues) {
  Values values(kOptions);
  EXPECT_EQ(values.text("nope"), "");
  EXPECT_FALSE(values.boolean("nope"));
  EXPECT_EQ(values.text("addr"), "localhost:1");
}

}  // namespace
}  // namespace mesh::flags
