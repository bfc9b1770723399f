// Tests of the front end compare log lines by their message: the text after the line's
// "YYYY/MM/DD HH:MM:SS " prefix, whose shape is checked digit by digit.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace mesh::frontend {

// The message of one log line (without its line feed), or nothing when the line does not begin
// with a date and time.
inline std::optional<std::string> logMessage(std::string_view line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";  // 0 stands for any digit
  if (line.size() < kShape.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < kShape.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (kShape[i] == '0' ? !std::isdigit(c) : line[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  line.remove_prefix(kShape.size());
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

}  // namespace mesh::frontend
