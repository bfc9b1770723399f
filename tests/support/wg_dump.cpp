/*
 * Turns the text of a WireGuard dump into keys, a port and peers that tests can compare. The first
 * line describes the device and each later line one peer; both go through the same tab splitter,
 * and a wrong field count or a bad key fails the whole parse. Running the tool and parsing are
 * separate steps, so text obtained another way can be parsed too.
 */
#include "support/wg_dump.h"

#include <cstdlib>
#include <optional>
#include <sstream>

#include "support/process.h"
#include "support/test_keys.h"

namespace mesh::testsupport {

std::vector<std::string> dumpFields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t tab = line.find('\t', start);
    // With no tab left, `tab` is npos and the oversized length is clamped to the rest of the line.
    // Empty fields are kept: "a\t" gives "a" and "", and an empty line gives one empty field.
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) {
      return out;
    }
    start = tab + 1;
  }
}

Result<Dump> wgShowDump(const std::string& interfaceName) {
  auto shown = runCommand({"wg", "show", interfaceName, "dump"});
  if (shown.exitStatus != 0)
    return errorf("wg show {} dump: exit status {}", interfaceName, shown.exitStatus);
  return parseDump(shown.out);
}

Result<Dump> parseDump(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  if (lines.empty()) return errorf("wg show dump printed nothing");
  auto device = dumpFields(lines[0]);
  if (device.size() != 4) return errorf("unexpected device line of wg show dump");
  Dump dump;
  // An unset private key is printed as "(none)" and stays all zero in the result, as does the
  // public key below.
  if (device[0] != "(none)") {
    auto key = keyFromBase64(device[0]);
    if (!key) return errorf("wg show dump: bad private key");
    dump.privateKey = *key;
  }
  auto publicKey =
      device[1] == "(none)" ? std::optional<wgctrl::Key>(wgctrl::Key{}) : keyFromBase64(device[1]);
  if (!publicKey) return errorf("wg show dump: bad public key");
  dump.publicKey = *publicKey;
  dump.listenPort = std::atoi(device[2].c_str());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto fields = dumpFields(lines[i]);
    // Guards the indexing up to fields[7] below.
    if (fields.size() != 8) return errorf("unexpected peer line of wg show dump: {}", lines[i]);
    auto peerKey = keyFromBase64(fields[0]);
    if (!peerKey) return errorf("wg show dump: bad peer key");
    dump.peers.push_back(DumpPeer{.publicKey = *peerKey,
                                  .endpoint = fields[2],
                                  .allowedIPs = fields[3],
                                  .keepalive = fields[7]});
  }
  return dump;
}

// The result points into `peers`, so it is valid only while this Dump lives and the vector is
// unchanged.
const DumpPeer* Dump::peer(const wgctrl::Key& key) const {
  for (const DumpPeer& shown : peers) {
    if (shown.publicKey == key) return &shown;
  }
  return nullptr;
}

std::optional<DumpPeer> wgShowPeer(const std::string& interfaceName, const std::string& keyHex) {
  const auto key = keyFromHex(keyHex);
  auto dump = wgShowDump(interfaceName);
  if (!key || !dump) return std::nullopt;
  const DumpPeer* shown = dump->peer(*key);
  // Copies the peer, since `dump` and the pointer into it end with this function.
  return shown ? std::optional<DumpPeer>(*shown) : std::nullopt;
}

}  // namespace mesh::testsupport
