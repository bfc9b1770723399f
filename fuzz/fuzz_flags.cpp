// The command line: the input split at NUL bytes into arguments, the first being the program's
// name, read with the agent's option table. Besides not crashing, the outcome must agree with
// what was written: nothing on success, the usage listing on help, the message line and then the
// listing on an error; and what is left over must be the tail of the arguments.
#include "client_linux/option_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> splitAtNul(std::string_view bytes) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t nul = bytes.find('\0', start);
    pieces.emplace_back(bytes.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return pieces;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mesh;
  std::vector<std::string> argv =
      splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string program = argv.front();
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  const auto table = frontend::optionTable();

  std::string output;
  const auto write = [&output](std::string_view text) { output += text; };
  const flags::ParseResult result = flags::parse(program, table, args, write);
  const std::string usage = flags::usageListing(program, table);
  switch (result.outcome) {
    case flags::Outcome::kOk:
      check(output.empty() && result.exitStatus() == 0);
      check(result.remaining.size() <= args.size());
      check(std::equal(result.remaining.begin(), result.remaining.end(),
                       args.end() - static_cast<std::ptrdiff_t>(result.remaining.size())));
      break;
    case flags::Outcome::kHelp:
      check(output == usage && result.exitStatus() == 0);
      break;
    case flags::Outcome::kError:
      check(!result.message.empty() && result.exitStatus() == 2);
      check(output == result.message + "\n" + usage);
      break;
  }

  // The front end's wrapper must agree with the parser it wraps.
  std::string frontOutput;
  const auto parsed = frontend::parseCommandLine(
      program, args, [&frontOutput](std::string_view text) { frontOutput += text; });
  check(frontOutput == output);
  check(parsed.options.has_value() == (result.outcome == flags::Outcome::kOk));
  check(parsed.exitStatus == result.exitStatus());
  return 0;
}
