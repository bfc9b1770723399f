// The agent's log: one line per message on standard error, "YYYY/MM/DD HH:MM:SS message", local
// time, no levels. Each line is written with a single write(2) under a lock, so lines of different
// threads never interleave.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mesh::log {

// Writes one message as a log line; a line feed is added when the message lacks one. Control
// characters in the message (C0, DEL, C1) and bytes that are not UTF-8 are written escaped, so
// that every message stays one line: "\n", "\r", "\t", "\x1b", "\x7f", "\u009b", "\xff". So are
// the characters that a terminal or editor shows as nothing or as a line break, which could make
// a line read other than it is: the bidirectional controls (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), the line and paragraph separators U+2028 and U+2029, the zero width
// space U+200B and the byte order mark U+FEFF ("\u202e"). Printable text, non-ASCII included, is
// written as it is.
void line(std::string_view message);

// Appends `text` to `out` with the escapes of `line`.
void appendEscaped(std::string& out, std::string_view text);

template <typename... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// How much of one text from outside (a kind, a key, a subnet) a line shows.
inline constexpr std::size_t kTextLimit = 4096;

// `text` as a line shows it: whole up to kTextLimit bytes; longer, its first kTextLimit bytes (cut
// back to a character boundary), then "…" and its full length: "abc…(104857600 bytes)". A text
// from the controller can be nearly as long as its largest message; a line never needs all of it.
std::string cut(std::string_view text);
// The same for a text of `size` bytes of which only the first are at hand in `start` (more than
// kTextLimit of them); a `size` no larger than start's means that `start` is the whole text.
std::string cut(std::string_view start, std::size_t size);

// How many lines of one kind of complaint one message may write.
inline constexpr std::size_t kLinesPerKind = 100;

// Caps the lines of one kind of complaint (a bad peer, a bad allowed IP, a refused route) that the
// handling of one message writes: the first `limit` lines are written, the others only counted,
// and finish() (or the destructor) then writes one line "… and N more <what>". A message that is
// all garbage so costs a hundred lines and a count, not a line per element.
class LineCap {
 public:
  explicit LineCap(std::string_view what, std::size_t limit = kLinesPerKind)
      : what_(what), limit_(limit) {}
  ~LineCap();
  LineCap(const LineCap&) = delete;
  LineCap& operator=(const LineCap&) = delete;

  // Whether the next line of this kind may be written; counts it either way.
  bool take();

  template <typename... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) {
    if (take()) {
      log::printf(format, std::forward<Args>(args)...);
    }
  }
  void line(std::string_view message) {
    if (take()) {
      log::line(message);
    }
  }

  // `count` lines of one message, the ones beyond the cap only counted.
  void repeat(std::size_t count, std::string_view message);

  // Writes the count of the lines left out, if any; once.
  void finish();

 private:
  std::string_view what_;
  std::size_t limit_;
  std::size_t written_ = 0;
  std::size_t left_ = 0;
};

// A list of texts the way log lines show it: "[a b c]".
std::string listText(const std::vector<std::string>& items);

// Tests may capture whole lines (with their timestamps) instead of writing them to stderr.
// Pass an empty function to write to stderr again.
using Sink = std::function<void(std::string_view line)>;
void setSinkForTesting(Sink sink);

}  // namespace mesh::log
