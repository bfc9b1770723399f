// Values shared by the tests of the kernel backend's netlink messages: keys, prefixes and endpoints
// made from a number, and a config with a spread of peer settings.
#pragma once

#include "support/test_keys.h"
#include "wgctrl/wgctrl.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace mesh::wgctrl::netlink::testvalues {

inline constexpr std::uint16_t kFamily = 30;

using testsupport::numberedKey;

// The four bytes go in the order they are written, most significant first, and the other bytes
// keep their default. The prefix length is stored as given, without a range check.
inline netaddr::Prefix v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                          int bits) {
  netaddr::Prefix prefix;
  prefix.ip.family = AF_INET;
  prefix.ip.bytes[0] = a;
  prefix.ip.bytes[1] = b;
  prefix.ip.bytes[2] = c;
  prefix.ip.bytes[3] = d;
  prefix.bits = bits;
  return prefix;
}

// Only the low eight bits of `group` are kept, so groups 1 and 257 give the same address. `n` is
// copied into bytes 8 to 11 in the host's byte order: different numbers give different addresses,
// but their text depends on the machine.
inline netaddr::Prefix v6(std::uint16_t group, std::uint32_t n, int bits) {
  netaddr::Prefix prefix;
  prefix.ip.family = AF_INET6;
  prefix.ip.bytes[0] = 0xfd;
  prefix.ip.bytes[1] = static_cast<std::uint8_t>(group);
  std::memcpy(prefix.ip.bytes.data() + 8, &n, sizeof(n));
  prefix.bits = bits;
  return prefix;
}

// The low 16 bits of `n` fill the last two address bytes, and the port stays within 40000 to
// 40999. For n = 1300 the last bytes are 5 and 20 and the port is 40300.
inline netaddr::UDPAddr endpointV4(std::uint32_t n) {
  netaddr::IP ip;
  ip.family = AF_INET;
  ip.bytes[0] = 198;
  ip.bytes[1] = 51;
  ip.bytes[2] = static_cast<std::uint8_t>(n >> 8);
  ip.bytes[3] = static_cast<std::uint8_t>(n);
  return netaddr::UDPAddr{ip, static_cast<std::uint16_t>(40000 + n % 1000)};
}

// All of `n` goes into the last four bytes, in host order. The scope is not zero, so a test that
// compares endpoints also notices a scope that gets lost.
inline netaddr::UDPAddr endpointV6(std::uint32_t n) {
  netaddr::IP ip;
  ip.family = AF_INET6;
  ip.bytes[0] = 0x20;
  ip.bytes[1] = 0x01;
  ip.bytes[2] = 0x0d;
  ip.bytes[3] = 0xb8;
  std::memcpy(ip.bytes.data() + 12, &n, sizeof(n));
  ip.scopeId = 3;
  return netaddr::UDPAddr{ip, 51820};
}

// Peers with a spread of settings: endpoints of both families or none, keepalive or not, a
// preshared key on some, flags on some, and `ipsPerPeer` allowed IPs of both families.
inline Config bigConfig(std::uint32_t peerCount, std::uint32_t ipsPerPeer) {
  Config config;
  config.privateKey = numberedKey(0xffffffff, 1);
  config.listenPort = 51820;
  config.firewallMark = 0x1234;
  config.replacePeers = true;
  for (std::uint32_t i = 0; i < peerCount; ++i) {
    PeerConfig peer;
    peer.publicKey = numberedKey(i, 2);
    // The divisors 2, 3, 5, 7 and 11 share no factor, so the settings combine freely and the
    // pattern repeats only after 2310 peers. Peer 0 has a preshared key, both flags and a
    // keepalive that is set but zero, which must stay distinct from an unset one; peer 5 has no
    // endpoint, keepalive or preshared key and only replaceAllowedIPs.
    if (i % 3 == 0) peer.endpoint = endpointV4(i);
    if (i % 3 == 1) peer.endpoint = endpointV6(i);
    if (i % 2 == 0) peer.persistentKeepaliveSeconds = static_cast<int>(i % 60);
    if (i % 7 == 0) peer.presharedKey = numberedKey(i, 3);
    peer.replaceAllowedIPs = i % 5 == 0;
    peer.updateOnly = i % 11 == 0;
    for (std::uint32_t j = 0; j < ipsPerPeer; ++j) {
      // The IPv4 form holds the low 16 bits of the peer's index (peer 258 ends in bytes 1 and 2),
      // the IPv6 form all of it. Addresses therefore stay distinct for up to 65536 peers with up
      // to 256 addresses each.
      peer.allowedIPs.push_back(j % 2 == 0 ? v4(10, static_cast<std::uint8_t>(j),
                                                static_cast<std::uint8_t>(i >> 8),
                                                static_cast<std::uint8_t>(i), 32)
                                           : v6(static_cast<std::uint16_t>(j), i, 128));
    }
    config.peers.push_back(std::move(peer));
  }
  return config;
}

// Device settings and one peer with every setting, which leave no room for the peer in the first
// message of 256 bytes.
inline Config settingsFillTheFirstMessage() {
  Config config;
  config.privateKey = numberedKey(1);
  config.listenPort = 1;
  config.firewallMark = 1;
  config.replacePeers = true;
  PeerConfig peer;
  peer.publicKey = numberedKey(2);
  peer.presharedKey = numberedKey(3);
  peer.endpoint = endpointV6(2);
  peer.persistentKeepaliveSeconds = 1;
  peer.replaceAllowedIPs = true;
  peer.allowedIPs = {v6(1, 1, 128), v6(1, 2, 128)};
  config.peers.push_back(peer);
  return config;
}

// Peers and their allowed IPs must come in the same order. A failed ASSERT leaves only this
// helper, so the calling test carries on unless it checks for a fatal failure.
inline void expectSameConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.privateKey, want.privateKey);
  EXPECT_EQ(got.listenPort, want.listenPort);
  EXPECT_EQ(got.firewallMark, want.firewallMark);
  EXPECT_EQ(got.replacePeers, want.replacePeers);
  // This has to stop the helper, because the loop indexes both lists by the length of `want`.
  ASSERT_EQ(got.peers.size(), want.peers.size());
  for (std::size_t i = 0; i < want.peers.size(); ++i) {
    const PeerConfig& a = got.peers[i];
    const PeerConfig& b = want.peers[i];
    ASSERT_EQ(a.publicKey, b.publicKey) << "peer " << i;
    EXPECT_EQ(a.remove, b.remove) << "peer " << i;
    EXPECT_EQ(a.updateOnly, b.updateOnly) << "peer " << i;
    EXPECT_EQ(a.replaceAllowedIPs, b.replaceAllowedIPs) << "peer " << i;
    EXPECT_EQ(a.presharedKey, b.presharedKey) << "peer " << i;
    EXPECT_EQ(a.endpoint, b.endpoint) << "peer " << i;
    EXPECT_EQ(a.persistentKeepaliveSeconds, b.persistentKeepaliveSeconds) << "peer " << i;
    ASSERT_EQ(a.allowedIPs, b.allowedIPs) << "peer " << i;
  }
}

}  // namespace mesh::wgctrl::netlink::testvalues
