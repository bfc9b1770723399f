// The system's text for an errno value, in the two forms the agent's messages use. The device
// backends pass the C library's sentence on as it is ("Connection refused"); the command runner and
// the network layer write the short lowercase form ("connection refused"). Both come from here so
// that the two stay one text in two cases, never two texts.
#pragma once

#include <fmt/format.h>

#include <string.h>  // strerror_r (GNU form), strerrordesc_np

#include <string>

namespace mesh {

// The C library's description, as it gives it ("Connection refused", "Unknown error 4242");
// thread-safe, unlike std::strerror.
inline std::string errnoText(int code) {
  char buffer[256];
  return strerror_r(code, buffer, sizeof(buffer));
}

// A message with a lowercase first letter, unless its first word is an acronym ("EOF", "TLS").
inline std::string lowercaseFirstLetter(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The description with a lowercase first letter ("connection refused"); a value the C library
// does not know is "errno 4242".
inline std::string lowercaseErrnoText(int code) {
  const char* text = strerrordesc_np(code);
  if (text == nullptr) return fmt::format("errno {}", code);
  return lowercaseFirstLetter(text);
}

}  // namespace mesh
