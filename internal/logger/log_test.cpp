/*
 * Tests log lines through a capturing sink in place of stderr. The fixture installs the sink
 * before each of its tests and removes it afterwards; the tests check the timestamp, the single
 * line feed, the escapes and lines from several threads.
 */
#include "logger/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <utility>

namespace mesh::log {
namespace {

class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The view is valid only during the call, so the text is copied. line() calls the sink under
    // its mutex, which is what lets several threads append to this plain vector.
    setSinkForTesting([this](std::string_view text) { lines.emplace_back(text); });
  }
  // The sink holds this, so it must go before the fixture is destroyed.
  void TearDown() override { setSinkForTesting({}); }
  std::vector<std::string> lines;
};

TEST_F(CapturedLog, LineHasLocalDateTimeAndOneLineFeed) {
  printf("Node name: {}", "web-1");
  line("already ends\n");
  ASSERT_EQ(lines.size(), 2u);
  std::regex format(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Node name: web-1\n)");
  EXPECT_TRUE(std::regex_match(lines[0], format)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" already ends\n")) << lines[1];
  EXPECT_EQ(lines[1].find('\n'), lines[1].size() - 1);
}

TEST_F(CapturedLog, ControlCharactersFromOutsideAreEscapedAndTheLineStaysOne) {
  // The explicit size 8 keeps the NUL, which would otherwise end the string. "two\n\n" loses only
  // its last line feed; the one before it is escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"a\n2099/01/01 00:00:00 FORGED LINE", "a\\n2099/01/01 00:00:00 FORGED LINE"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"tab\there\r", "tab\\there\\r"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u009b31m"},
      {"nel\xc2\x85", "nel\\u0085"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"z\xc3\xbcrich-\xe7\xaf\x80\xe7\x82\xb9 \xc2\xa0nbsp \\ kept",
       "z\xc3\xbcrich-\xe7\xaf\x80\xe7\x82\xb9 \xc2\xa0nbsp \\ kept"},
      {"two\n\n", "two\\n"},
  };
  for (const auto& [message, written] : cases) {
    line("Unknown message type: " + message);
    ASSERT_FALSE(lines.empty());
    const std::string& text = lines.back();
    // The timestamp is 19 characters plus a blank, so the message starts at 20.
    EXPECT_EQ(text.substr(20), "Unknown message type: " + written + "\n") << written;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << written;
  }
}

TEST_F(CapturedLog, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        printf("thread {} line {}", t, i);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // The writers are joined, so lines can be read without the lock: 4 * 200 = 800.
  ASSERT_EQ(lines.size(), 800u);
  std::regex format(R"(\S+ \S+ thread \d line \d+\n)");
  for (const auto& text : lines) {
    EXPECT_TRUE(std::regex_match(text, format)) << text;
  }
}

TEST(ListText, BracketsAndSingleBlanks) {
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(listText({"10.0.0.0/24", "192.168.1.0/24"}), "[10.0.0.0/24 192.168.1.0/24]");
  EXPECT_EQ(listText({"10.0.0.0/24", ""}), "[10.0.0.0/24 ]");
}

}  // namespace
}  // namespace mesh::log
