#include "logger/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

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

void line(std::string_view message) {
  std::string text = timestamp();
  text.reserve(text.size() + message.size() + 2);
  text += ' ';
  text += message;
  if (text.back() != '\n') {
    text += '\n';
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
