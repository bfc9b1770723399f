// The kernel backend's netlink messages (wgctrl/netlink_*.h). The input is read three ways: as a
// batch of replies to a device dump, as a controller reply, and as a SET_DEVICE request. Whatever
// the bytes, reading must end with a value or an error; a request that decodes must encode again,
// at any message size, into messages that decode to the same config.
#include "support/netlink_set_decoder.h"
#include "support/netlink_set_encoder.h"
#include "wgctrl/netlink_device_dump.h"
#include "wgctrl/netlink_reply.h"
#include "wgctrl/netlink_set_builder.h"

#include <linux/netlink.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace mesh::wgctrl;
using namespace mesh::wgctrl::netlink;

bool sameConfig(const Config& a, const Config& b) {
  if (a.privateKey != b.privateKey || a.listenPort != b.listenPort ||
      a.firewallMark != b.firewallMark || a.replacePeers != b.replacePeers ||
      a.peers.size() != b.peers.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.peers.size(); ++i) {
    const PeerConfig& x = a.peers[i];
    const PeerConfig& y = b.peers[i];
    if (x.publicKey != y.publicKey || x.remove != y.remove || x.updateOnly != y.updateOnly ||
        x.replaceAllowedIPs != y.replaceAllowedIPs || x.presharedKey != y.presharedKey ||
        x.endpoint != y.endpoint || x.persistentKeepaliveSeconds != y.persistentKeepaliveSeconds ||
        (!x.remove && x.allowedIPs != y.allowedIPs)) {
      return false;
    }
  }
  return true;
}

std::uint32_t firstSequence(const Bytes& bytes) {
  std::uint32_t seq = 0;
  if (bytes.size() >= sizeof(nlmsghdr)) {
    std::memcpy(&seq, bytes.data() + offsetof(nlmsghdr, nlmsg_seq), sizeof(seq));
  }
  return seq;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, data + size);
  const std::uint32_t seq = firstSequence(bytes);

  DeviceDumpParser parser;
  (void)walkReplies(bytes, seq, [&](const nlmsghdr& message) { return parser.add(message); });
  (void)walkReplies(bytes, seq, [](const nlmsghdr& message) -> mesh::Status {
    auto id = parseFamilyId(message);
    if (!id.ok()) return id.error();
    return mesh::success();
  });

  const Bytes* first = &bytes;
  auto request = decodeSetDevice(std::span<const Bytes>(first, 1));
  if (!request.ok()) return 0;
  // Two adjacent peers with one key read back as one continued peer, as the kernel treats them.
  const auto& peers = request->config.peers;
  for (std::size_t i = 1; i < peers.size(); ++i) {
    if (peers[i].publicKey == peers[i - 1].publicKey) return 0;
  }
  // A decoded request can carry any values the wire allows; the encoder refuses only what the
  // kernel cannot take, which the wire form cannot express, so it must succeed.
  const std::size_t messageSize = 256 + (size * 7) % 8192;
  auto messages = encodeSetDevice(7, request->name, request->config, messageSize);
  if (!messages.ok()) {
    if (request->config.firewallMark && *request->config.firewallMark < 0) return 0;
    std::abort();
  }
  auto again = decodeSetDevice(*messages);
  if (!again.ok() || again->name != request->name || !sameConfig(again->config, request->config)) {
    std::abort();
  }
  return 0;
}
