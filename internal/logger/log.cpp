#include "logger/log.h"

#include "logger/journal_priority.h"
#include "utf8/utf8.h"

#include <unistd.h>

#include <cerrno>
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

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // Nowhere left to report a failing stderr.
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8::utf8SequenceLength(text, at);
    const bool c1 = length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f;
    if (byte >= 0x20 && byte != 0x7f && length > 0 && !c1) {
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
    } else if (c1) {  // U+0080 to U+009F
      const auto low = static_cast<unsigned char>(text[at + 1]);
      out += "\\u00";
      out += kHex[low >> 4];
      out += kHex[low & 0xf];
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
