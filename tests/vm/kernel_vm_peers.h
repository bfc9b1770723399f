// Shared by the programs that run inside the test guest: a reproducible peer list, its form as a
// `wg setconf` file, and running the guest's own tools.
#pragma once

#include "keys/base64.h"
#include "wgctrl/wgctrl.h"

#include <string>

namespace mesh::wgctrl::vm {

using keys::keyToBase64;

// `count` peers, each with an IPv4 endpoint, a keepalive and `ipsPerPeer` allowed IPs (IPv4 /32
// and IPv6 /128 in turn), all different.
Config makePeers(int count, int ipsPerPeer);

// The same peers as a `wg setconf` file.
std::string toSetconf(const Config& config);

// Runs a shell command line and gives its exit status and standard output.
struct Output {
  int status = -1;
  std::string out;
};
Output shell(const std::string& command);

}  // namespace mesh::wgctrl::vm
