// The agent's command-line options after parsing, as the front end hands them on.
#pragma once

#include <string>

namespace mesh::frontend {

struct Options {
  std::string controller;  // controller address, host:port
  std::string name;        // node name; must not be empty
  std::string interface;   // WireGuard interface name
  bool subnetRouter = false;
  std::string subnets;  // raw comma-separated text; read only in subnet router mode
};

}  // namespace mesh::frontend
