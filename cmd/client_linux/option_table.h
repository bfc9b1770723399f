// The agent's option table and the parsing of its command line into Options.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client_linux/options.h"
#include "flags/flags.h"

namespace mesh::frontend {

// The options in the order in which they are defined.
std::span<const flags::Option> optionTable();

struct ParsedCommandLine {
  std::optional<Options> options;  // empty when the process must end with exitStatus
  int exitStatus = 0;              // 0 after a request for help, 2 after a command-line error
};

// programName is argument zero as invoked; args are the arguments after it. Messages and the
// usage listing go to output.
ParsedCommandLine parseCommandLine(std::string_view programName, std::span<const std::string> args,
                                   const flags::Output& output = flags::stderrOutput());

}  // namespace mesh::frontend
