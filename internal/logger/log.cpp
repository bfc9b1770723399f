#include "logger/log.h"

#include "logger/journal_priority.h"
#include "logger/write_all.h"
#include "utf8/utf8.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <new>

namespace mesh::log {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

Sink& testSink() {
  static Sink sink;
  return sink;
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, n);
}

char32_t byteAt(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]);
}

// The code point of a well-formed sequence of two or three bytes when it is one that a terminal or
// an editor shows as nothing, or as a line break: the C1 controls, the bidirectional controls
// (which reorder what follows them on screen), the line and paragraph separators, the zero width
// space and the byte order mark; 0 for every other.
char32_t hiddenCodePoint(std::string_view sequence) {
  char32_t codePoint = 0;
  if (sequence.size() == 2) {
    codePoint = (byteAt(sequence, 0) & 0x1fu) << 6 | (byteAt(sequence, 1) & 0x3fu);
  } else if (sequence.size() == 3) {
    codePoint = (byteAt(sequence, 0) & 0x0fu) << 12 | (byteAt(sequence, 1) & 0x3fu) << 6 |
                (byteAt(sequence, 2) & 0x3fu);
  }
  const bool hidden = (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x061c ||
                      codePoint == 0x200b || codePoint == 0x200e || codePoint == 0x200f ||
                      (codePoint >= 0x2028 && codePoint <= 0x202e) ||
                      (codePoint >= 0x2066 && codePoint <= 0x2069) || codePoint == 0xfeff;
  return hidden ? codePoint : 0;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8::utf8SequenceLength(text, at);
    const char32_t escaped = length >= 2 ? hiddenCodePoint(text.substr(at, length)) : 0;
    if (byte >= 0x20 && byte != 0x7f && length > 0 && escaped == 0) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (escaped != 0) {  // "\u" and four hex digits: every such code point is below U+10000
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(escaped >> shift) & 0xf];
      }
    } else {  // C0, DEL, or a byte that is not valid UTF-8
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
    at += length > 0 ? length : 1;
  }
}

void line(std::string_view message) {
  std::string text;
  try {
    if (stderrIsJournal()) {
      text = journalPriority(message);
    }
    text += timestamp();
    text.reserve(text.size() + message.size() + 2);
    text += ' ';
    // Messages carry text from outside (the controller's IDs and kinds, error texts): escaped, it
    // can neither start a forged line nor reach the operator's terminal as a control sequence.
    if (message.ends_with('\n')) {
      message.remove_suffix(1);
    }
    appendEscaped(text, message);
    text += '\n';
  } catch (const std::bad_alloc&) {
    // Logging is how every task reports a failure; it must not become one.
    std::lock_guard lock(sinkMutex());
    writeAll(STDERR_FILENO, "Log line lost: out of memory\n");
    return;
  }
  std::lock_guard lock(sinkMutex());
  if (testSink()) {
    testSink()(text);
    return;
  }
  writeAll(STDERR_FILENO, text);
}

std::string cut(std::string_view text) { return cut(text, text.size()); }

std::string cut(std::string_view start, std::size_t size) {
  if (size <= start.size()) {
    size = start.size();
  }
  if (size <= kTextLimit || start.size() <= kTextLimit) {
    return std::string(start);
  }
  // Back to the start of the character that crosses the limit, so that no sequence is split.
  std::size_t end = kTextLimit;
  while (end > 0 && (static_cast<unsigned char>(start[end]) & 0xc0) == 0x80) {
    --end;
  }
  return fmt::format("{}\u2026({} bytes)", start.substr(0, end), size);
}

LineCap::~LineCap() { finish(); }

bool LineCap::take() {
  if (written_ < limit_) {
    ++written_;
    return true;
  }
  ++left_;
  return false;
}

void LineCap::repeat(std::size_t count, std::string_view message) {
  const std::size_t written = std::min(count, limit_ - written_);
  for (std::size_t i = 0; i < written; ++i) {
    log::line(message);
  }
  written_ += written;
  left_ += count - written;
}

void LineCap::finish() {
  if (left_ > 0) {
    log::printf("\u2026 and {} more {}", left_, what_);
    left_ = 0;
  }
}

std::string listText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      text += ' ';
    }
    text += items[i];
  }
  text += ']';
  return text;
}

void setSinkForTesting(Sink sink) {
  std::lock_guard lock(sinkMutex());
  testSink() = std::move(sink);
}

}  // namespace mesh::log
