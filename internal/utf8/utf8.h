// UTF-8 checks shared by the JSON writer and reader and the log. Invalid input is handled the way a
// standard decoder does: a byte that does not begin a complete, well-formed sequence (overlong
// forms, surrogates and code points above U+10FFFF are not well formed) counts as one invalid byte,
// and decoding resumes at the next byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mesh::utf8 {

// The replacement character U+FFFD as UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at text[at], or 0 when the byte there begins
// none. `at` must be inside `text`.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

bool isValidUtf8(std::string_view text);

// `text` with each invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

}  // namespace mesh::utf8
