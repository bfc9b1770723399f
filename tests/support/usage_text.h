// The agent's usage text as an operator sees it, written out once for the tests of the option
// table and of the binary: a change to an option must show up here on purpose.
#pragma once

#include <string>
#include <string_view>

namespace mesh::testsupport {

inline constexpr std::string_view kUsageBody =
    "  -controller string\n"
    "    \tController address (default \"localhost:8080\")\n"
    "  -interface string\n"
    "    \tWireGuard interface name (default \"wg0\")\n"
    "  -name string\n"
    "    \tNode name (required)\n"
    "  -subnet-router\n"
    "    \tEnable subnet router mode\n"
    "  -subnets string\n"
    "    \tComma-separated list of subnets to advertise (e.g., 192.168.1.0/24,10.0.1.0/24)\n";

// The whole text for a program called `programName`.
inline std::string usageText(std::string_view programName) {
  return "Usage of " + std::string(programName) + ":\n" + std::string(kUsageBody);
}

}  // namespace mesh::testsupport
