// Writing all of a text to a file descriptor that reports to a person (standard error, the log):
// short writes go on with the rest, an interrupted write is tried again, and any other failure
// ends the write quietly, for there is nowhere left to report it.
#pragma once

#include <string_view>

namespace mesh::log {

void writeAll(int fd, std::string_view bytes);

}  // namespace mesh::log
