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

TEST_F(CapturedLog, FormatAndSeparatorCharactersAreEscapedLikeControls) {
  // Each would make a line read other than it is: reorder what follows it on screen, break the
  // line in an editor, or hide a character between two others.
  const std::pair<std::string, std::string> cases[] = {
      {"\xd8\x9c", "\\u061c"},      // arabic letter mark
      {"\xe2\x80\x8b", "\\u200b"},  // zero width space
      {"\xe2\x80\x8e", "\\u200e"},  // left-to-right mark
      {"\xe2\x80\x8f", "\\u200f"},  // right-to-left mark
      {"\xe2\x80\xa8", "\\u2028"},  // line separator
      {"\xe2\x80\xa9", "\\u2029"},  // paragraph separator
      {"\xe2\x80\xaa", "\\u202a"},  // left-to-right embedding
      {"\xe2\x80\xab", "\\u202b"},  // right-to-left embedding
      {"\xe2\x80\xac", "\\u202c"},  // pop directional formatting
      {"\xe2\x80\xad", "\\u202d"},  // left-to-right override
      {"\xe2\x80\xae", "\\u202e"},  // right-to-left override
      {"\xe2\x81\xa6", "\\u2066"},  // left-to-right isolate
      {"\xe2\x81\xa7", "\\u2067"},  // right-to-left isolate
      {"\xe2\x81\xa8", "\\u2068"},  // first strong isolate
      {"\xe2\x81\xa9", "\\u2069"},  // pop directional isolate
      {"\xef\xbb\xbf", "\\ufeff"},  // byte order mark
      {"\xc2\x85", "\\u0085"},      // next line
      // Their neighbours are printable and stay as they are.
      {"\xe2\x80\x8c\xe2\x80\x8d", "\xe2\x80\x8c\xe2\x80\x8d"},  // joiners, needed by scripts
      {"\xe2\x80\xaf\xe2\x81\xa5\xe2\x80\xa7", "\xe2\x80\xaf\xe2\x81\xa5\xe2\x80\xa7"},
      {"\xd8\x9b\xd8\x9d", "\xd8\x9b\xd8\x9d"},
      {"\xef\xbb\xbe\xef\xbc\x80", "\xef\xbb\xbe\xef\xbc\x80"},
  };
  for (const auto& [text, written] : cases) {
    line("Unknown message type: a" + text + "b");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(20), "Unknown message type: a" + written + "b\n") << written;
  }
}

TEST(Cut, LongTextKeepsItsStartAndSaysItsLength) {
  EXPECT_EQ(cut(""), "");
  EXPECT_EQ(cut(std::string(kTextLimit, 'a')), std::string(kTextLimit, 'a'));
  EXPECT_EQ(cut(std::string(kTextLimit + 1, 'a')),
            std::string(kTextLimit, 'a') + "\u2026(" + std::to_string(kTextLimit + 1) + " bytes)");
  EXPECT_EQ(cut(std::string(100 << 20, 'k')),
            std::string(kTextLimit, 'k') + "\u2026(104857600 bytes)");
  // A character that crosses the limit is left out whole.
  const std::string crossing = std::string(kTextLimit - 1, 'a') + "\xe2\x80\xa6zz";
  EXPECT_EQ(cut(crossing), std::string(kTextLimit - 1, 'a') + "\u2026(" +
                               std::to_string(crossing.size()) + " bytes)");
}

TEST(Cut, TheStartOfALongerTextShowsAsTheWholeTextWould) {
  const std::string whole =
      std::string(kTextLimit - 1, 'a') + "\xe2\x80\xa6" + std::string(9000, 'z');
  for (std::size_t kept : {kTextLimit + 1, kTextLimit + 2, std::size_t{8192}, whole.size()}) {
    SCOPED_TRACE(kept);
    EXPECT_EQ(cut(std::string_view(whole).substr(0, kept), whole.size()), cut(whole));
  }
  // A size no larger than the text's: the text is whole.
  EXPECT_EQ(cut("abc", 0), "abc");
  EXPECT_EQ(cut("abc", 3), "abc");
}

TEST_F(CapturedLog, ACapWritesItsLimitThenOneLineWithTheCount) {
  struct Case {
    std::size_t complaints;
    std::size_t written;  // lines, the count's included
    std::string last;
  } cases[] = {
      {0, 0, ""},
      {1, 1, "bad peer 0"},
      {100, 100, "bad peer 99"},
      {101, 101, "\u2026 and 1 more bad peers"},
      {1'000'000, 101, "\u2026 and 999900 more bad peers"},
  };
  for (const auto& c : cases) {
    lines.clear();
    {
      LineCap cap("bad peers");
      for (std::size_t i = 0; i < c.complaints; ++i) {
        cap.printf("bad peer {}", i);
      }
    }  // the count comes when the cap ends, at the latest
    ASSERT_EQ(lines.size(), c.written) << c.complaints;
    if (!lines.empty()) {
      EXPECT_EQ(lines.back().substr(20), c.last + "\n");
      EXPECT_EQ(lines.front().substr(20), "bad peer 0\n");
    }
  }
  // Repeated lines count one by one, within the same cap.
  lines.clear();
  {
    LineCap cap("bad peers");
    cap.repeat(60, "no key");
    cap.line("bad key");
    cap.repeat(1'000'000, "no key");
  }
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[60].substr(20), "bad key\n");
  EXPECT_EQ(lines[99].substr(20), "no key\n");
  EXPECT_EQ(lines[100].substr(20), "\u2026 and 999961 more bad peers\n");

  // finish() writes the count where the step ends, and only once.
  lines.clear();
  LineCap cap("refused routes", 2);
  for (int i = 0; i < 5; ++i) {
    cap.line("refused");
  }
  cap.finish();
  line("Updated");
  cap.finish();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].substr(20), "\u2026 and 3 more refused routes\n");
  EXPECT_EQ(lines[3].substr(20), "Updated\n");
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
