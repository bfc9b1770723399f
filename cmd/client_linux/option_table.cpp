/*
 * Keeps the agent's options and their defaults in one table and turns a command line into Options
 * by running the flags parser over it, or into just an exit status when parsing does not end in
 * kOk.
 */
#include "client_linux/option_table.h"

namespace mesh::frontend {
namespace {

// parseCommandLine looks values up by these names, so a renamed entry must be renamed there too.
constexpr flags::Option kOptions[] = {
    flags::textOption("controller", "localhost:8080", "Controller address"),
    flags::textOption("name", "", "Node name (required)"),
    flags::textOption("interface", "wg0", "WireGuard interface name"),
    flags::boolOption("subnet-router", false, "Enable subnet router mode"),
    flags::textOption(
        "subnets", "",
        "Comma-separated list of subnets to advertise (e.g., 192.168.1.0/24,10.0.1.0/24)"),
};

}  // namespace

std::span<const flags::Option> optionTable() { return kOptions; }

ParsedCommandLine parseCommandLine(std::string_view programName, std::span<const std::string> args,
                                   const flags::Output& output) {
  flags::ParseResult parsed = flags::parse(programName, kOptions, args, output);
  if (parsed.outcome != flags::Outcome::kOk) {
    return {std::nullopt, parsed.exitStatus()};
  }
  // Arguments after the options are ignored.
  const flags::Values& values = parsed.values;
  // An empty name is not an error here: it is handed on, and main refuses it.
  return {Options{
              .controller = values.text("controller"),
              .name = values.text("name"),
              .interface = values.text("interface"),
              .subnetRouter = values.boolean("subnet-router"),
              .subnets = values.text("subnets"),
          },
          0};
}

}  // namespace mesh::frontend
