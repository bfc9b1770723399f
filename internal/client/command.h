// Runs the host's network programs (ip, sysctl): looked up in PATH, arguments as separate words,
// no shell, standard streams on /dev/null, waited for without a time limit.
#pragma once

#include "errors/result.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::client {

// Success is exit status 0. Error texts: "exec: \"ip\": executable file not found in $PATH",
// "exec: \"ip\": cannot run executable found relative to current directory",
// "fork/exec /sbin/ip: <description>", "exit status N", "signal: killed" (+ " (core dumped)").
Status runCommand(std::string_view name, const std::vector<std::string>& args);

// The client's door to the host's programs: runCommand on a real host, a recorder in tests.
using CommandRunner =
    std::function<Status(std::string_view name, const std::vector<std::string>& args)>;

}  // namespace mesh::client
