// Writing a text as a JSON string the way the controller expects it: HTML-sensitive characters,
// the two JavaScript line separators and every invalid UTF-8 byte escaped.
#pragma once

#include <string>
#include <string_view>

namespace mesh::jsonwire {

// Appends `text` to `out` between double quotes, escaped.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace mesh::jsonwire
