/*
 * Checks the root warning by collecting log lines through a replacement sink, and fatal() by
 * letting it end a child process. The fixture stores lines as written, and messages() takes off
 * the date and time so that the comparison does not depend on the clock. It relies on logMessage
 * for that, which has its own test at the end.
 */
#include "client_linux/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/log.h"
#include "support/log_line.h"

namespace mesh::frontend {
namespace {

class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setSinkForTesting([this](std::string_view text) { lines.emplace_back(text); });
  }
  // The sink captured this fixture's address, so it must be gone before the fixture is destroyed.
  void TearDown() override { log::setSinkForTesting({}); }

  // The message of each line, after its date and time.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& text : lines) {
      EXPECT_TRUE(text.ends_with('\n')) << text;
      std::optional<std::string> message = logMessage(text);
      EXPECT_TRUE(message.has_value()) << "not a log line: " << text;
      // A line without the prefix is kept whole, so the caller's comparison still shows it.
      out.push_back(message.value_or(text));
    }
    return out;
  }

  std::vector<std::string> lines;
};

TEST_F(CapturedLog, NonRootGetsTwoWarningLines) {
  warnIfNotRoot(65534);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Warning: Not running as root. Some features may not work.",
                                      "For full functionality, please run with sudo."}));
}

TEST_F(CapturedLog, RootGetsNoWarning) {
  warnIfNotRoot(0);
  EXPECT_TRUE(lines.empty());
}

TEST(Fatal, LogsOneLineAndExitsWithStatusOne) {
  // The pattern is matched against the child's stderr; its anchors leave no room for a second
  // line.
  EXPECT_EXIT(fatal("Node name is required (use -name flag)"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Node name is required \\(use -name flag\\)\n$");
}

// The blank after the seconds belongs to the prefix: with nothing behind it the message is empty,
// without it there is no match.
TEST(LogMessage, NeedsTheDateAndTimePrefix) {
  EXPECT_EQ(logMessage("2026/01/02 03:04:05 Node name: web-1\n"), "Node name: web-1");
  EXPECT_EQ(logMessage("2026/01/02 03:04:05 "), "");
  EXPECT_EQ(logMessage("Usage of client_linux:"), std::nullopt);
  EXPECT_EQ(logMessage("2026-01-02 03:04:05 x"), std::nullopt);
  EXPECT_EQ(logMessage("2026/01/02 03:04:0x x"), std::nullopt);
  EXPECT_EQ(logMessage("2026/01/02 03:04:05"), std::nullopt);
}

}  // namespace
}  // namespace mesh::frontend
