#include "jsonwire/member_name.h"

#include <cstddef>

namespace mesh::jsonwire {
namespace {

// Under simple case folding exactly two characters outside ASCII share a fold class with an
// ASCII letter: the Kelvin sign U+212A with k and the long s U+017F with s. Every other
// non-ASCII character therefore never matches an ASCII key, and no folding table is needed.
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
constexpr std::string_view kLongS = "\xC5\xBF";

char lowerAscii(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

}  // namespace

bool foldEquals(std::string_view name, std::string_view key) {
  std::size_t at = 0;
  for (const char k : key) {
    if (at >= name.size()) {
      return false;
    }
    const auto c = static_cast<unsigned char>(name[at]);
    if (c < 0x80) {
      if (lowerAscii(c) != k) {
        return false;
      }
      ++at;
    } else if (k == 'k' && name.substr(at, kKelvinSign.size()) == kKelvinSign) {
      at += kKelvinSign.size();
    } else if (k == 's' && name.substr(at, kLongS.size()) == kLongS) {
      at += kLongS.size();
    } else {
      return false;
    }
  }
  return at == name.size();
}

int matchMemberName(std::string_view name, std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (name == keys[i]) {
      return static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (foldEquals(name, keys[i])) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace mesh::jsonwire
