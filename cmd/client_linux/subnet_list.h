// The -subnets text as a list: split at every ",", empty pieces kept, white space (ASCII and
// Unicode) stripped from both ends of each piece, order kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mesh::frontend {

std::vector<std::string> splitSubnets(std::string_view text);

// Strips blanks, tabs, line breaks and the other Unicode white space characters from both ends.
std::string_view trimSpace(std::string_view text);

}  // namespace mesh::frontend
