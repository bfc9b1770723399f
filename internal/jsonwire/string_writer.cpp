/*
 * Appends a text to the caller's buffer as a quoted JSON string. The scan copies unchanged bytes
 * in whole runs and interrupts a run only to write an escape, so the start of the pending run must
 * move past whatever was just replaced.
 */
#include "jsonwire/string_writer.h"

#include "utf8/utf8.h"

#include <cstddef>

namespace mesh::jsonwire {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// ASCII bytes that are copied as they are.
bool isPlainAscii(unsigned char c) {
  // DEL (0x7f) passes as plain.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      // Control characters and < > &.
      out += "\\u00";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
  }
}

// U+2028 and U+2029 end a line in JavaScript source, so they are escaped.
bool isLineSeparator(std::string_view text, std::size_t at) {
  // Near the end substr returns fewer bytes and the comparison fails, so the third byte is read
  // only if present.
  return text.substr(at, 2) == "\xE2\x80" && at + 2 < text.size() &&
         (text[at + 2] == '\xA8' || text[at + 2] == '\xA9');
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t unchanged = 0;  // start of the run of bytes not yet copied
  std::size_t at = 0;
  auto flush = [&] { out.append(text, unchanged, at - unchanged); };
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (isPlainAscii(c)) {
      ++at;
      continue;
    }
    if (c < 0x80) {
      flush();
      appendAsciiEscape(out, c);
      unchanged = ++at;
      continue;
    }
    const std::size_t length = utf8::utf8SequenceLength(text, at);
    if (length == 0) {
      flush();
      out += "\\ufffd";
      unchanged = ++at;
      continue;
    }
    if (length == 3 && isLineSeparator(text, at)) {
      flush();
      out += text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      at += 3;
      unchanged = at;
      continue;
    }
    at += length;
  }
  flush();
  out.push_back('"');
}

}  // namespace mesh::jsonwire
