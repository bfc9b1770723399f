/*
 * Runs parseCommandLine on whole command lines and compares both the resulting Options and the
 * text written to output. Accepted lines form a parameterized table in which each case lists its
 * arguments and all five expected fields. Help and errors are tested separately, because they give
 * no Options but an exit status and the usage listing.
 */
#include "client_linux/option_table.h"

#include "support/usage_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mesh::frontend {
namespace {

const std::string kUsage = testsupport::usageText("client_linux");

struct CommandLineCase {
  std::vector<std::string> args;
  Options expected;
};

class AcceptedCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(AcceptedCommandLine, GivesTheseOptions) {
  std::string output;
  ParsedCommandLine parsed = parseCommandLine("client_linux", GetParam().args,
                                              [&output](std::string_view t) { output += t; });
  // An assertion rather than an expectation, since the checks below dereference the options; the
  // captured output shows why parsing failed.
  ASSERT_TRUE(parsed.options.has_value()) << output;
  EXPECT_EQ(output, "");
  const Options& want = GetParam().expected;
  EXPECT_EQ(parsed.options->controller, want.controller);
  EXPECT_EQ(parsed.options->name, want.name);
  EXPECT_EQ(parsed.options->interface, want.interface);
  EXPECT_EQ(parsed.options->subnetRouter, want.subnetRouter);
  EXPECT_EQ(parsed.options->subnets, want.subnets);
}

// The values are positional, in the order of the fields of Options, and repeat the defaults from
// the option table, so a changed default must be changed here and in router() as well.
Options withName(std::string name) {
  return Options{"localhost:8080", std::move(name), "wg0", false, ""};
}

Options router(std::string name, std::string subnets) {
  return Options{"localhost:8080", std::move(name), "wg0", true, std::move(subnets)};
}

// Parsing stops at the first argument that is not an option, at "-" and after "--", so a -name
// behind one of them leaves the name empty. A boolean takes its value only after "=": in
// "-subnet-router true -name gw-1" the switch is on, "true" ends the parsing and gw-1 is never
// read. A text option takes the next argument even if it starts with a dash, and the last of
// repeated options wins. Blanks in -subnets stay, because splitting and trimming happen later.
INSTANTIATE_TEST_SUITE_P(
    AgentOptions, AcceptedCommandLine,
    ::testing::Values(
        CommandLineCase{{}, withName("")}, CommandLineCase{{"-name", "web-1"}, withName("web-1")},
        CommandLineCase{{"--name=web-1"}, withName("web-1")},
        CommandLineCase{{"-name", "web-1", "extra", "words"}, withName("web-1")},
        CommandLineCase{{"extra", "-name", "web-1"}, withName("")},
        CommandLineCase{{"-subnet-router", "true", "-name", "gw-1"}, router("", "")},
        CommandLineCase{{"-name", "-interface"}, withName("-interface")},
        CommandLineCase{{"-name="}, withName("")},
        CommandLineCase{{"-name", "a", "-name", "b"}, withName("b")},
        CommandLineCase{{"-", "-name", "web-1"}, withName("")},
        CommandLineCase{{"--", "-name", "web-1"}, withName("")},
        CommandLineCase{{"-subnet-router=1", "-name", "gw-1"}, router("gw-1", "")},
        CommandLineCase{{"-subnet-router=T", "-name", "gw-1"}, router("gw-1", "")},
        CommandLineCase{{"-subnet-router=false", "-name", "gw-1"}, withName("gw-1")},
        CommandLineCase{
            {"-subnet-router", "-subnets", " 10.0.0.0/24 , 192.168.1.0/24 ", "-name", "gw-1"},
            router("gw-1", " 10.0.0.0/24 , 192.168.1.0/24 ")},
        CommandLineCase{{"-subnets=10.0.0.0/24", "-name", "web-1"},
                        Options{"localhost:8080", "web-1", "wg0", false, "10.0.0.0/24"}},
        CommandLineCase{{"-controller", "10.1.2.3:9000", "-interface=wg7", "-name", "web-1"},
                        Options{"10.1.2.3:9000", "web-1", "wg7", false, ""}}));

TEST(CommandLine, HelpWritesTheListingAndAsksForStatusZero) {
  for (const char* help : {"-h", "-help", "--h", "--help"}) {
    std::string output;
    ParsedCommandLine parsed = parseCommandLine("client_linux", std::vector<std::string>{help},
                                                [&output](std::string_view t) { output += t; });
    EXPECT_FALSE(parsed.options.has_value()) << help;
    EXPECT_EQ(parsed.exitStatus, 0) << help;
    EXPECT_EQ(output, kUsage) << help;
  }
}

// The "=" matters: with "-subnet-router yes" the word would be a leftover argument and no error.
// The error line comes before the listing.
TEST(CommandLine, ErrorWritesTheLineAndTheListingAndAsksForStatusTwo) {
  std::string output;
  ParsedCommandLine parsed =
      parseCommandLine("client_linux", std::vector<std::string>{"-subnet-router=yes"},
                       [&output](std::string_view t) { output += t; });
  EXPECT_FALSE(parsed.options.has_value());
  EXPECT_EQ(parsed.exitStatus, 2);
  EXPECT_EQ(output, "invalid boolean value \"yes\" for -subnet-router: parse error\n" +
                        std::string(kUsage));
}

// Compares the whole list, so adding, removing or moving an option fails here too.
TEST(OptionTable, KeepsTheDefinitionOrder) {
  std::vector<std::string_view> names;
  for (const flags::Option& option : optionTable()) {
    names.push_back(option.name);
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"controller", "name", "interface",
                                                  "subnet-router", "subnets"}));
}

}  // namespace
}  // namespace mesh::frontend
