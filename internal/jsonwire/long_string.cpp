/*
 * Scans a long JSON string in place to find its closing quote, and decodes just the beginning of
 * such a string's value. The scan gives up on whatever the parser has to report itself. The
 * decoder relies on that scan and does not check escapes again, so it may only be given contents
 * the scan accepted. Both advance over escapes and UTF-8 sequences by the same steps.
 */
#include "jsonwire/long_string.h"

#include "jsonwire/string_repair.h"
#include "utf8/utf8.h"

namespace mesh::jsonwire {
namespace {

// The UTF-8 form of a code point.
std::string utf8Of(unsigned codePoint) {
  std::string out;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    // U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return out;
}

// What a two-character escape stands for; 0 for none.
char escapedCharacter(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      // 'u' ends up here too, so callers go on to try escapedCodeUnit.
      return 0;
  }
}

}  // namespace

std::optional<LongString> wellFormedLongString(std::string_view text, std::size_t quote) {
  std::size_t at = quote + 1;
  std::size_t invalidBytes = 0;  // each becomes the three bytes of U+FFFD
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') {
      const std::size_t length = at - quote - 1;
      if (length < kLongStringBytes) {
        return std::nullopt;
      }
      // An invalid byte is already counted once in length, so it adds two more: 70000 bytes with
      // 10 invalid ones give 70020.
      return LongString{at, length + 2 * invalidBytes};
    }
    if (c < 0x20) {
      return std::nullopt;  // the parser refuses a raw control character
    }
    if (c >= 0x80) {
      const std::size_t length = utf8::utf8SequenceLength(text, at);
      invalidBytes += length == 0;
      at += length == 0 ? 1 : length;
    } else if (c != '\\') {
      ++at;
    } else if (at + 1 < text.size() && escapedCharacter(text[at + 1]) != 0) {
      // Stepping over both characters keeps an escaped quote from ending the string.
      at += 2;
    } else if (escapedCodeUnit(text, at) >= 0) {
      at += 6;  // a surrogate that is not half of a pair is repaired to \ufffd, as long
    } else {
      return std::nullopt;  // a malformed escape: the parser's to report
    }
  }
  return std::nullopt;  // no closing quote
}

StringStart decodeStringStart(std::string_view contents, std::size_t keep) {
  StringStart decoded;
  auto add = [&](std::string_view bytes) {
    if (decoded.start.size() < keep) {
      decoded.start.append(bytes.substr(0, keep - decoded.start.size()));
    }
    // Counted even when nothing more is kept, so size is that of the whole value. The cut at
    // `keep` may fall inside a UTF-8 sequence.
    decoded.size += bytes.size();
  };
  std::size_t at = 0;
  while (at < contents.size()) {
    const auto c = static_cast<unsigned char>(contents[at]);
    if (c == '\\') {
      if (const char plain = escapedCharacter(contents[at + 1])) {
        add(std::string_view(&plain, 1));
        at += 2;
        continue;
      }
      const int unit = escapedCodeUnit(contents, at);
      const int low = escapedCodeUnit(contents, at + 6);
      if (isHighSurrogate(unit) && isLowSurrogate(low)) {
        add(utf8Of(0x10000 + ((static_cast<unsigned>(unit) - 0xD800) << 10) +
                   (static_cast<unsigned>(low) - 0xDC00)));
        at += 12;
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        add(utf8::kReplacementUtf8);
        // Only the lone half is consumed, so an escape after it is still decoded by itself.
        at += 6;
      } else {
        add(utf8Of(static_cast<unsigned>(unit)));
        at += 6;
      }
      continue;
    }
    const std::size_t length = c < 0x80 ? 1 : utf8::utf8SequenceLength(contents, at);
    if (length == 0) {
      add(utf8::kReplacementUtf8);
      ++at;
    } else {
      add(contents.substr(at, length));
      at += length;
    }
  }
  return decoded;
}

}  // namespace mesh::jsonwire
