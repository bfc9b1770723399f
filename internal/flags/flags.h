// A small command-line option parser. Options come from one table (see option.h). Syntax:
//  - "-name" or "--name" is an option; "-name=value" gives its value in the same argument;
//  - "--" alone ends the options and is dropped; the first argument that is not an option ("-"
//    alone included) ends them and is kept with everything after it;
//  - a boolean option without "=" is set to true; with "=" it takes 1 t T TRUE true True or
//    0 f F FALSE false False; it never takes the next argument;
//  - a text option takes the value after "=", else the whole next argument, whatever it is;
//  - the last occurrence of an option wins; "-h" and "-help" ask for help.
// Errors and help requests are reported on the output (the message line, then the usage listing)
// before parse() returns; the caller only turns the outcome into an exit status.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flags/option.h"
#include "flags/quote.h"
#include "flags/usage.h"
#include "flags/values.h"

namespace mesh::flags {

enum class Outcome {
  kOk,    // the options were read; values and remaining arguments are set
  kHelp,  // help was asked for and the usage listing written: exit status 0
  kError  // the command line is wrong, message and usage listing written: exit status 2
};

struct ParseResult {
  Outcome outcome = Outcome::kOk;
  Values values;
  std::vector<std::string> remaining;  // the arguments after the options
  std::string message;                 // the error line (without line feed), for kError

  // The process's exit status for help (0) and errors (2); 0 for kOk as well.
  int exitStatus() const { return outcome == Outcome::kError ? 2 : 0; }
};

// Where the parser writes its messages and the usage listing.
using Output = std::function<void(std::string_view text)>;

// Writes straight to standard error (file descriptor 2), without date and time.
Output stderrOutput();

// programName is argument zero as invoked; args are the arguments after it.
ParseResult parse(std::string_view programName, std::span<const Option> options,
                  std::span<const std::string> args, const Output& output = stderrOutput());

}  // namespace mesh::flags
