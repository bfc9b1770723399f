/*
 * Derives each peer from its index alone, so equal arguments give equal configurations from run to
 * run, and turns such a configuration into text for the `wg` tool. The shell helper stands apart
 * from both and reports failure through its status.
 */
#include "vm/kernel_vm_peers.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>

namespace mesh::wgctrl::vm {

Config makePeers(int count, int ipsPerPeer) {
  Config config;
  for (int i = 0; i < count; ++i) {
    PeerConfig peer;
    // Distinct keys from the index; the kernel takes any 32 bytes as a public key.
    crypto_generichash(peer.publicKey.data(), peer.publicKey.size(),
                       reinterpret_cast<const unsigned char*>(&i), sizeof(i), nullptr, 0);
    netaddr::IP endpoint;
    endpoint.family = AF_INET;
    // The last byte runs from 1 to 250, so 0 and 255 do not occur; the port runs from 10000 to
    // 59999.
    endpoint.bytes = {192, 0, 2, static_cast<std::uint8_t>(i % 250 + 1)};
    peer.endpoint = netaddr::UDPAddr{endpoint, static_cast<std::uint16_t>(10000 + i % 50000)};
    peer.persistentKeepaliveSeconds = 25;
    for (int j = 0; j < ipsPerPeer; ++j) {
      netaddr::Prefix prefix;
      if (j % 2 == 0) {
        // The peer's index fills the last two bytes and j the second: i = 300, j = 2 gives
        // 10.2.1.44. Prefixes stay distinct up to 65536 peers with at most 256 each.
        prefix.ip.family = AF_INET;
        prefix.ip.bytes = {10, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i >> 8),
                           static_cast<std::uint8_t>(i)};
        prefix.bits = 32;
      } else {
        prefix.ip.family = AF_INET6;
        // The same scheme in IPv6: i = 300, j = 3 gives fd00:300::12c.
        prefix.ip.bytes = {0xfd,
                           0,
                           static_cast<std::uint8_t>(j),
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           static_cast<std::uint8_t>(i >> 8),
                           static_cast<std::uint8_t>(i)};
        prefix.bits = 128;
      }
      peer.allowedIPs.push_back(prefix);
    }
    config.peers.push_back(std::move(peer));
  }
  return config;
}

// The interface section stays empty, as only peers are written; a private key, port or mark in the
// configuration is left out.
std::string toSetconf(const Config& config) {
  std::string text = "[Interface]\n";
  for (const PeerConfig& peer : config.peers) {
    text += fmt::format("\n[Peer]\nPublicKey = {}\n", keyToBase64(peer.publicKey));
    // Optional settings that are not set get no line.
    if (peer.endpoint) text += fmt::format("Endpoint = {}\n", netaddr::toString(*peer.endpoint));
    if (peer.persistentKeepaliveSeconds) {
      text += fmt::format("PersistentKeepalive = {}\n", *peer.persistentKeepaliveSeconds);
    }
    if (!peer.allowedIPs.empty()) {
      text += "AllowedIPs = ";
      for (std::size_t i = 0; i < peer.allowedIPs.size(); ++i) {
        if (i > 0) text += ", ";
        text += netaddr::toString(peer.allowedIPs[i]);
      }
      text += "\n";
    }
  }
  return text;
}

Output shell(const std::string& command) {
  Output output;
  // Only standard output is read; a command that wants its errors captured must redirect them
  // itself.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.out.append(buffer, n);
  int status = pclose(pipe);
  // A command killed by a signal gives -1, like a pipe that could not be opened.
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

}  // namespace mesh::wgctrl::vm
