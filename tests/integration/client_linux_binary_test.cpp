// Runs the real client_linux binary and checks the exact bytes it writes on standard error and
// its exit status for the front end's first steps: option parsing, the name check and the
// non-root warning. Cases with a valid name go on into the client; they get an unreachable
// loopback controller (port 1) so that they end quickly and touch nothing on the host.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/log_line.h"
#include "support/process.h"
#include "support/usage_text.h"

namespace {

using mesh::testsupport::ChildProcess;
using mesh::testsupport::exitStatusOf;
using mesh::testsupport::Stream;

// This build's agent, or the one MESH_AGENT_BINARY names (the arm64 build, run by the emulator).
const std::string& agent() {
  static const std::string path = mesh::testsupport::agentBinary();
  return path;
}

constexpr std::string_view kNameRequired = "Node name is required (use -name flag)";
constexpr std::string_view kNotRootWarning =
    "Warning: Not running as root. Some features may not work.";
constexpr std::string_view kSudoHint = "For full functionality, please run with sudo.";
constexpr const char* kUnreachableController = "-controller=127.0.0.1:1";

std::string usage(std::string_view programName) {
  return mesh::testsupport::usageText(programName);
}

struct ProgramRun {
  int exitStatus = -1;
  std::string stderrText;
};

// Starts path with the given argument vector (argv[0] included), standard input and output on
// the null device, and collects standard error until the program ends.
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment = {}) {
  ProgramRun run;
  ChildProcess child(
      {.argv = argv, .program = path, .environment = environment, .err = Stream::kPipe});
  if (!child.started()) {
    ADD_FAILURE() << child.startError();
    return run;
  }
  run.stderrText = child.readOutput();
  run.exitStatus = exitStatusOf(child.waitStatus());
  return run;
}

ProgramRun runClient(const std::vector<std::string>& args) {
  std::vector<std::string> argv{agent()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(agent(), argv);
}

// Runs the binary as the unprivileged user nobody (uid and gid 65534, no groups), who need not be
// able to read the checkout: a sanitizer build's settings name a readable copy of their files.
ProgramRun runClientAsNobody(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                agent()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram("setpriv", argv, mesh::testsupport::sanitizerEnvironmentForOtherUser());
}

// The messages of stderr's lines; every line must be a log line with date and time.
std::vector<std::string> logMessages(const std::string& text) {
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line in: " << text;
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    std::optional<std::string> message = mesh::frontend::logMessage(line);
    EXPECT_TRUE(message.has_value()) << "not a log line: " << line;
    messages.push_back(message.value_or(line));
    start = end + 1;
  }
  return messages;
}

std::string describe(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += " [" + arg + "]";
  return text;
}

// Command-line errors and help requests: exact bytes and status.

struct ParserCase {
  std::vector<std::string> args;
  std::string firstLine;  // empty for help: the listing alone
  int exitStatus;
};

class ParserOutput : public ::testing::TestWithParam<ParserCase> {};

TEST_P(ParserOutput, WritesExactBytesWithoutTimestamp) {
  const ParserCase& c = GetParam();
  ProgramRun run = runClient(c.args);
  std::string expected = c.firstLine.empty() ? usage(agent()) : c.firstLine + "\n" + usage(agent());
  EXPECT_EQ(run.stderrText, expected) << describe(c.args);
  EXPECT_EQ(run.exitStatus, c.exitStatus) << describe(c.args);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ParserOutput,
    ::testing::Values(
        ParserCase{{"-h"}, "", 0}, ParserCase{{"-help"}, "", 0}, ParserCase{{"--help"}, "", 0},
        ParserCase{{"--h"}, "", 0}, ParserCase{{"-name", "web-1", "-h"}, "", 0},
        ParserCase{{"-subnet-router=yes"},
                   "invalid boolean value \"yes\" for -subnet-router: parse error",
                   2},
        ParserCase{{"-foo"}, "flag provided but not defined: -foo", 2},
        ParserCase{{"-name", "web-1", "--foo=bar"}, "flag provided but not defined: -foo", 2},
        ParserCase{{"---x"}, "bad flag syntax: ---x", 2},
        ParserCase{{"-=x"}, "bad flag syntax: -=x", 2},
        ParserCase{{"-name"}, "flag needs an argument: -name", 2},
        ParserCase{{"-subnet-router", "-subnets"}, "flag needs an argument: -subnets", 2}));

TEST(ClientLinuxBinary, UsageNamesTheProgramAsInvoked) {
  ProgramRun run = runProgram(agent(), {"./renamed-agent", "-h"});
  EXPECT_EQ(run.stderrText, usage("./renamed-agent"));
  EXPECT_EQ(run.exitStatus, 0);
}

// An empty name ends the process after parsing, with one fatal log line.

class EmptyName : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(EmptyName, IsFatal) {
  ProgramRun run = runClient(GetParam());
  EXPECT_EQ(logMessages(run.stderrText), std::vector<std::string>{std::string(kNameRequired)})
      << describe(GetParam());
  EXPECT_EQ(run.exitStatus, 1) << describe(GetParam());
}

INSTANTIATE_TEST_SUITE_P(CommandLine, EmptyName,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"extra", "-name", "web-1"},
                                           std::vector<std::string>{"-subnet-router", "true",
                                                                    "-name", "gw-1"},
                                           std::vector<std::string>{"-name="},
                                           std::vector<std::string>{"-name", "web-1", "-name="},
                                           std::vector<std::string>{"-", "-name", "web-1"},
                                           std::vector<std::string>{"--", "-name", "web-1"}));

// A name is given: parsing and the name check pass, and as root no warning is logged.

class NamedAsRoot : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(NamedAsRoot, PassesTheChecksWithoutWarnings) {
  ASSERT_EQ(geteuid(), 0u) << "the tests run as root";
  std::vector<std::string> args{kUnreachableController};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  ProgramRun run = runClient(args);
  std::vector<std::string> messages = logMessages(run.stderrText);
  for (const std::string& message : messages) {
    EXPECT_NE(message, kNameRequired) << describe(args);
    EXPECT_NE(message, kNotRootWarning) << describe(args);
    EXPECT_NE(message, kSudoHint) << describe(args);
  }
  // Later steps end with a fatal message of their own (unreachable controller), never with the
  // parser's status.
  EXPECT_NE(run.exitStatus, 2) << describe(args) << run.stderrText;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, NamedAsRoot,
    ::testing::Values(std::vector<std::string>{"--name=web-1"},
                      std::vector<std::string>{"-name", "web-1", "extra", "words"},
                      std::vector<std::string>{"-name", "-interface"},
                      std::vector<std::string>{"-name=", "-name", "web-1"},
                      std::vector<std::string>{"-name", "web-1", "--", "-foo"},
                      std::vector<std::string>{"-subnet-router=T", "-name", "gw-1"},
                      std::vector<std::string>{"-subnet-router=1", "-name", "gw-1"}));

// A controller address with a scheme other than ws:// or wss:// ends the start with one line.

TEST(ClientLinuxBinary, UnknownControllerSchemeIsOneFatalLine) {
  ASSERT_EQ(geteuid(), 0u) << "the tests run as root";
  for (const char* scheme : {"http", "https", "tcp"}) {
    const std::string address = std::string(scheme) + "://127.0.0.1:1";
    ProgramRun run = runClient({"-controller", address, "-name", "web-1"});
    EXPECT_EQ(logMessages(run.stderrText),
              std::vector<std::string>{"Invalid controller address: unknown scheme \"" +
                                       std::string(scheme) + "\" in \"" + address +
                                       "\": use ws://, wss:// or no scheme"});
    EXPECT_EQ(run.exitStatus, 1) << address;
  }
}

// Not root: two warning lines after the checks, then start-up goes on.

TEST(ClientLinuxBinary, NonRootLogsBothWarningLinesFirst) {
  ProgramRun run = runClientAsNobody({kUnreachableController, "-name", "web-1"});
  std::vector<std::string> messages = logMessages(run.stderrText);
  ASSERT_GE(messages.size(), 2u) << run.stderrText;
  EXPECT_EQ(messages[0], kNotRootWarning);
  EXPECT_EQ(messages[1], kSudoHint);
  EXPECT_NE(run.exitStatus, 2);
}

TEST(ClientLinuxBinary, NonRootWithoutNameEndsBeforeTheWarning) {
  ProgramRun run = runClientAsNobody({});
  EXPECT_EQ(logMessages(run.stderrText), std::vector<std::string>{std::string(kNameRequired)});
  EXPECT_EQ(run.exitStatus, 1);
}

TEST(ClientLinuxBinary, NonRootHelpIsTheListingAlone) {
  ProgramRun run = runClientAsNobody({"-h"});
  EXPECT_EQ(run.stderrText, usage(agent()));
  EXPECT_EQ(run.exitStatus, 0);
}

// Under the journal (JOURNAL_STREAM names standard error's pipe) each line begins with its
// syslog priority; the rest of the line is the same bytes. The parser's own lines, which are not
// log lines, stay as they are.

struct JournalCase {
  std::vector<std::string> args;
  bool asNobody;
  std::vector<std::string> prefixes;  // of the log lines, in order
};

TEST(ClientLinuxBinary, JournalLinesBeginWithTheirPriority) {
  // The shell names its own standard error (the test's pipe) in JOURNAL_STREAM, then becomes the
  // agent.
  const std::string naming = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\"";
  const JournalCase cases[] = {
      {{}, false, {"<3>"}},
      {{"-name", "web-1", kUnreachableController}, true, {"<4>", "<4>", "<3>"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"sh", "-c", naming, "sh"};
    std::vector<std::string> environment;
    if (c.asNobody) {
      argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      environment = mesh::testsupport::sanitizerEnvironmentForOtherUser();
    }
    argv.push_back(agent());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramRun run = runProgram("sh", argv, environment);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = run.stderrText.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(run.stderrText.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), c.prefixes.size()) << describe(c.args) << run.stderrText;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.prefixes[i])) << lines[i];
      EXPECT_TRUE(mesh::frontend::logMessage(lines[i].substr(3))) << lines[i];
    }
    EXPECT_EQ(run.exitStatus, 1) << describe(c.args);
  }
  // The parser's messages and the usage listing are no log lines: no priority.
  std::vector<std::string> argv{"sh", "-c", naming, "sh", agent(), "-h"};
  EXPECT_EQ(runProgram("sh", argv).stderrText, usage(agent()));
}

}  // namespace
