#include "client_linux/subnet_list.h"

namespace mesh::frontend {
namespace {

// The UTF-8 encodings of every white space character. Matching a whole encoding at either end
// is the same as decoding the first or last character there, because each encoding starts with
// a lead byte and the bytes after it are continuation bytes.
constexpr std::string_view kWhiteSpace[] = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

size_t leadingSpaceWidth(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

size_t trailingSpaceWidth(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (size_t width = leadingSpaceWidth(text)) {
    text.remove_prefix(width);
  }
  while (size_t width = trailingSpaceWidth(text)) {
    text.remove_suffix(width);
  }
  return text;
}

std::vector<std::string> splitSubnets(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    size_t comma = text.find(',');
    pieces.emplace_back(trimSpace(text.substr(0, comma)));
    if (comma == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(comma + 1);
  }
}

}  // namespace mesh::frontend
