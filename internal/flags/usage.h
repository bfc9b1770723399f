// The usage listing: "Usage of <program>:" and two lines per option in ascending byte order of
// the names, e.g.
//   -controller string
//     <tab>Controller address (default "localhost:8080")
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "flags/option.h"

namespace mesh::flags {

std::string usageListing(std::string_view programName, std::span<const Option> options);

}  // namespace mesh::flags
