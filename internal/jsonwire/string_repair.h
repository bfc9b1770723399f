// Before the parser sees a message, the text inside its JSON strings is made acceptable to it
// without changing what a lenient decoder would read: each invalid UTF-8 byte becomes U+FFFD, and
// each \u escape of a surrogate that is not part of a high-low pair becomes \ufffd. The parser
// itself rejects both.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mesh::jsonwire {

// The repaired copy of `json`, or nothing when no string needs a repair (the common case, which
// then costs one scan and no copy). Bytes outside strings are left alone: there any invalid byte
// is a syntax error anyway.
std::optional<std::string> repairJsonStrings(std::string_view json);

// Value of the four hexadecimal digits of the \u escape that starts at json[at], or -1 when
// there is no complete \uXXXX there.
int escapedCodeUnit(std::string_view json, std::size_t at);
bool isHighSurrogate(int unit);
bool isLowSurrogate(int unit);

}  // namespace mesh::jsonwire
