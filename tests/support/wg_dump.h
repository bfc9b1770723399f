// The host's `wg show <if> dump`, for reading an interface back independently of the code under
// test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/result.h"
#include "wgctrl/wgctrl.h"

namespace mesh::testsupport {

// The tab-separated fields of a `wg show <if> dump` line; a peer line has key, preshared key,
// endpoint, allowed IPs, latest handshake, received, sent and keepalive.
std::vector<std::string> dumpFields(const std::string& line);

// One peer line of the dump, keys turned back into bytes.
struct DumpPeer {
  wgctrl::Key publicKey{};
  std::string endpoint;    // "(none)" when there is none
  std::string allowedIPs;  // comma-separated, "(none)" when empty
  std::string keepalive;   // "off" or seconds
};
struct Dump {
  wgctrl::Key privateKey{};
  wgctrl::Key publicKey{};
  int listenPort = 0;
  std::vector<DumpPeer> peers;

  // The peer with that public key, or nullptr.
  const DumpPeer* peer(const wgctrl::Key& key) const;
};
// Runs `wg show <if> dump` and reads what it printed.
Result<Dump> wgShowDump(const std::string& interfaceName);
// Reads the text of a dump.
Result<Dump> parseDump(const std::string& text);
// The interface's peer with that public key (hexadecimal, as the controller sends it); nullopt
// when the device lacks it or its dump cannot be read.
std::optional<DumpPeer> wgShowPeer(const std::string& interfaceName, const std::string& keyHex);

}  // namespace mesh::testsupport
