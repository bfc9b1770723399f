// One agent per interface: the first agent for an interface holds an abstract UNIX socket named
// after it; a second one cannot bind the name. No lock file: the kernel releases the name when
// the process ends, however it ends. Abstract names belong to the network namespace, as
// interfaces do, so agents in different namespaces never meet.
#pragma once

#include <string>
#include <string_view>

namespace mesh::frontend {

// The abstract socket name for an interface (without the leading zero byte).
std::string instanceLockName(std::string_view interfaceName);

// Takes the interface's name for this process, for the rest of its life. False only when another
// running process holds it; any other failure (sockets refused) lets the agent go on unguarded.
bool claimInterface(std::string_view interfaceName);

}  // namespace mesh::frontend
