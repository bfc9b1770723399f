// A long string of the envelope that nothing needs whole (the kind, which a line shows 4 KiB of,
// or a member the agent ignores) is not handed to the parser: the parser would hold it twice (its
// text and its value), and repaired, invalid bytes triple. It is checked here as the parser would
// check it, and only its start decoded. Internal to the module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mesh::jsonwire {

// Strings from this many bytes of text on are read here rather than by the parser. No kind the
// agent knows comes near it.
inline constexpr std::size_t kLongStringBytes = 64 * 1024;

struct LongString {
  std::size_t end = 0;            // the offset of the closing quote
  std::size_t repairedBytes = 0;  // the contents' length once repaired, as the parser counts
};

// The string whose opening quote is text[quote], when it is at least kLongStringBytes long and
// the parser would take it once repaired (no control character, every escape complete:
// repairJsonStrings mends the rest); nothing otherwise.
std::optional<LongString> wellFormedLongString(std::string_view text, std::size_t quote);

// The start of a string's value: its first bytes, decoded and repaired as the parser would have
// made them, and the value's full length.
struct StringStart {
  std::string start;  // the first `keep` bytes of the value (all of it when shorter)
  std::size_t size = 0;
};

// `contents` is the text between the quotes of a string that wellFormedLongString accepted.
StringStart decodeStringStart(std::string_view contents, std::size_t keep);

}  // namespace mesh::jsonwire
