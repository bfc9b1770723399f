#include "startup.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "logger/log.h"

namespace mesh::frontend {
namespace {

class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setSinkForTesting([this](std::string_view text) { lines.emplace_back(text); });
  }
  void TearDown() override { log::setSinkForTesting({}); }

  // The message of each line, after its date and time.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const std::regex format(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
    for (const std::string& text : lines) {
      std::smatch match;
      EXPECT_TRUE(std::regex_match(text, match, format)) << text;
      out.push_back(match[1]);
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
  EXPECT_EXIT(fatal("Node name is required (use -name flag)"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Node name is required \\(use -name flag\\)\n$");
}

}  // namespace
}  // namespace mesh::frontend
