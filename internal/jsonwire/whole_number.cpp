#include "jsonwire/whole_number.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace mesh::jsonwire {
namespace {

// Every whole number up to 2^53 is a double of its own, so its shortest text is exact.
constexpr double kExactWholeLimit = 9007199254740992.0;
// From this magnitude up a number is written in exponent notation.
constexpr double kExponentNotationFrom = 1e21;

// The integer text of a whole `value` from 2^53 to 1e21, built from its shortest digits.
std::optional<std::string> shortestIntegerText(double value) {
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) {
    return std::nullopt;
  }
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = scientific.find('e');
  if (e == std::string_view::npos) {
    return std::nullopt;
  }
  int exponent = 0;
  const char* exponentBegin = scientific.data() + e + 1;
  if (*exponentBegin == '+') {
    ++exponentBegin;
  }
  if (std::from_chars(exponentBegin, end, exponent).ec != std::errc()) {
    return std::nullopt;
  }
  std::string text;
  int digits = 0;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') {
      text.push_back(c);
      digits += c != '-';
    }
  }
  const int zeros = exponent - (digits - 1);
  if (zeros < 0) {
    return std::nullopt;  // a fraction; cannot happen for a whole number this large
  }
  text.append(static_cast<std::size_t>(zeros), '0');
  return text;
}

}  // namespace

std::optional<std::int64_t> wholeNumberInt64(double value) {
  if (!std::isfinite(value) || std::trunc(value) != value) {
    return std::nullopt;
  }
  const double magnitude = std::fabs(value);
  if (magnitude <= kExactWholeLimit) {
    return static_cast<std::int64_t>(value);
  }
  if (magnitude >= kExponentNotationFrom) {
    return std::nullopt;
  }
  const std::optional<std::string> text = shortestIntegerText(value);
  if (!text) {
    return std::nullopt;
  }
  std::int64_t result = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, result);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return result;
}

}  // namespace mesh::jsonwire
