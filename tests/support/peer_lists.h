// Reproducible peer lists for tests and benchmarks, and their form as a `wg setconf` file, so
// that the host's own tool can configure the same peers the code under test does.
#pragma once

#include <string>

#include "wgctrl/wgctrl.h"

namespace mesh::testsupport {

// `count` peers, each with an IPv4 endpoint, a keepalive and `ipsPerPeer` allowed IPs (IPv4 /32
// and IPv6 /128 in turn), all different.
wgctrl::Config makePeers(int count, int ipsPerPeer);

// The peers as a `wg setconf` file.
std::string toSetconf(const wgctrl::Config& config);

}  // namespace mesh::testsupport
