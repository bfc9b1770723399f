#include "utf8/utf8.h"

namespace mesh::utf8 {
namespace {

bool byteIn(std::string_view text, std::size_t at, unsigned char low, unsigned char high) {
  if (at >= text.size()) {
    return false;
  }
  const auto c = static_cast<unsigned char>(text[at]);
  return c >= low && c <= high;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    return 1;
  }
  if (lead < 0xC2) {  // a continuation byte, or the lead of an overlong two-byte form
    return 0;
  }
  if (lead < 0xE0) {
    return byteIn(text, at + 1, 0x80, 0xBF) ? 2 : 0;
  }
  if (lead < 0xF0) {
    // E0 needs A0.. to rule out overlong forms; ED stops at 9F to rule out surrogates.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return byteIn(text, at + 1, low, high) && byteIn(text, at + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead < 0xF5) {
    // F0 needs 90.. to rule out overlong forms; F4 stops at 8F to stay within U+10FFFF.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return byteIn(text, at + 1, low, high) && byteIn(text, at + 2, 0x80, 0xBF) &&
                   byteIn(text, at + 3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

bool isValidUtf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) {
      out += kReplacementUtf8;
      ++at;
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}

}  // namespace mesh::utf8
