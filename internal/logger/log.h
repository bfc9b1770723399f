// The agent's log: one line per message on standard error, "YYYY/MM/DD HH:MM:SS message", local
// time, no levels. Each line is written with a single write(2) under a lock, so lines of different
// threads never interleave.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mesh::log {

// Writes one message as a log line; a line feed is added when the message lacks one. Control
// characters in the message (C0, DEL, C1) and bytes that are not UTF-8 are written escaped, so
// that every message stays one line: "\n", "\r", "\t", "\x1b", "\x7f", "\u009b", "\xff".
// Printable text, non-ASCII included, is written as it is.
void line(std::string_view message);

// Appends `text` to `out` with the escapes of `line`.
void appendEscaped(std::string& out, std::string_view text);

template <typename... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// A list of texts the way log lines show it: "[a b c]".
std::string listText(const std::vector<std::string>& items);

// Tests may capture whole lines (with their timestamps) instead of writing them to stderr.
// Pass an empty function to write to stderr again.
using Sink = std::function<void(std::string_view line)>;
void setSinkForTesting(Sink sink);

}  // namespace mesh::log
