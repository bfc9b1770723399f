// Quoting of texts for messages: double quotes around the text, backslash escapes for quotation
// marks, backslashes and every character that is not printable. Bytes that are not valid UTF-8
// become \xNN; control characters use their short escapes (\n, \t, ...) or \xNN; other
// non-printable characters become \uNNNN or \UNNNNNNNN. This is the %q form of the log and option
// messages.
#pragma once

#include <string>
#include <string_view>

namespace mesh::flags {

std::string quote(std::string_view text);

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool isPrintable(char32_t codePoint);

}  // namespace mesh::flags
