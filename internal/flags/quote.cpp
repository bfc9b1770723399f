/*
 * Writes text as a double-quoted string with escapes. quote() decodes one character at a time from
 * the front: valid ones go to appendEscaped(), which copies or escapes them by code point, and a
 * byte that does not decode is written as \xNN before decoding resumes at the next byte.
 * isPrintable() decides by binary search in a table of code point ranges.
 */
#include "flags/quote.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace mesh::flags {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The ranges must be in ascending order and must not overlap, or the binary search in
// isPrintable() gives wrong answers.
constexpr CodePointRange kPrintableRanges[] = {
#include "flags/printable_ranges.inc"
};

constexpr char kLowerHex[] = "0123456789abcdef";

constexpr std::pair<char32_t, std::string_view> kShortEscapes[] = {
    {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
    {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"},
};

// One decoded character: its code point and how many bytes it took. An invalid or truncated
// sequence decodes as a single byte with valid == false.
struct Decoded {
  char32_t codePoint;
  size_t width;
  bool valid;
};

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The text must not be empty. For the bytes E2 82 AC the lead gives 2, the second byte makes it
// 0x82 and the third 0x20AC, with width 3.
Decoded decodeOne(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // Carries the raw byte as its code point, which quote() then prints in hex.
  const Decoded invalid{lead, 1, false};
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  size_t width;
  char32_t codePoint;
  // The second byte's allowed range excludes overlong forms, surrogates and values above U+10FFFF.
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return invalid;
  }
  // The length is tested first, so byte(1) is not read from a text that was cut short.
  if (text.size() < width || byte(1) < secondLow || byte(1) > secondHigh) {
    return invalid;
  }
  for (size_t i = 1; i < width; ++i) {
    if (!isContinuation(byte(i))) {
      return invalid;
    }
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  return {codePoint, width, true};
}

// Leading zeros are kept: 0x85 with four digits gives "0085".
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kLowerHex[(value >> shift) & 0xF];
  }
}

void appendEscaped(std::string& out, char32_t codePoint, std::string_view encoded) {
  // Comes before the printable test, which would copy both characters unescaped.
  if (codePoint == '"' || codePoint == '\\') {
    out += '\\';
    out += static_cast<char>(codePoint);
    return;
  }
  if (isPrintable(codePoint)) {
    out += encoded;
    return;
  }
  for (const auto& [character, escape] : kShortEscapes) {
    if (codePoint == character) {
      out += escape;
      return;
    }
  }
  if (codePoint < ' ' || codePoint == 0x7F) {
    out += "\\x";
    appendHex(out, codePoint, 2);
  } else if (codePoint < 0x10000) {
    out += "\\u";
    appendHex(out, codePoint, 4);
  } else {
    out += "\\U";
    appendHex(out, codePoint, 8);
  }
}

}  // namespace

bool isPrintable(char32_t codePoint) {
  // Finds the first range that starts after the code point; the one before it is the only range
  // that can contain it.
  auto after = std::upper_bound(
      std::begin(kPrintableRanges), std::end(kPrintableRanges), codePoint,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != std::begin(kPrintableRanges) && codePoint <= std::prev(after)->last;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const Decoded decoded = decodeOne(text);
    if (decoded.valid) {
      appendEscaped(out, decoded.codePoint, text.substr(0, decoded.width));
    } else {
      out += "\\x";
      appendHex(out, decoded.codePoint, 2);
    }
    // The width is at least 1, even for an invalid byte, so the loop ends.
    text.remove_prefix(decoded.width);
  }
  out += '"';
  return out;
}

}  // namespace mesh::flags
