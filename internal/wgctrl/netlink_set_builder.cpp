/*
 * Encodes a device configuration as a series of SET_DEVICE messages of bounded size.
 * SetDeviceBuilder::start checks the name and every value once, and the put helpers rely on that
 * when they narrow integers or read an endpoint's address. Each call of next() then builds one
 * message from the stored position, and the helpers return false when an attribute does not fit.
 * next() answers that by cancelling the open nest and leaving the rest for a later message, so
 * messages must be sent in the order they were built.
 */
#include "wgctrl/netlink_set_builder.h"

#include "wgctrl/netlink_request.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace mesh::wgctrl::netlink {
namespace {

bool putKey(MessageBuilder& message, std::uint16_t type, const Key& key) {
  return mnl_attr_put_check(message.header(), message.capacity(), type, key.size(), key.data());
}

bool putEndpoint(MessageBuilder& message, const netaddr::UDPAddr& endpoint) {
  // Dereferenced without a test: checkConfig has refused endpoints without an address and those of
  // other families.
  const netaddr::IP& ip = *endpoint.ip;
  if (ip.family == AF_INET) {
    // Zeroed so that the padding bytes, which are sent to the kernel too, hold no stack contents.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    std::memcpy(&address.sin_addr, ip.bytes.data(), 4);
    return mnl_attr_put_check(message.header(), message.capacity(), WGPEER_A_ENDPOINT,
                              sizeof(address), &address);
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(endpoint.port);
  address.sin6_scope_id = ip.scopeId;
  std::memcpy(&address.sin6_addr, ip.bytes.data(), 16);
  return mnl_attr_put_check(message.header(), message.capacity(), WGPEER_A_ENDPOINT,
                            sizeof(address), &address);
}

// Adds one entry completely or not at all. An IPv4 entry takes 28 bytes: 4 for the nest header and
// 8 each for the family, address and mask with their padding. An IPv6 entry takes 40.
bool putAllowedIP(MessageBuilder& message, const netaddr::Prefix& prefix) {
  nlmsghdr* header = message.header();
  std::size_t capacity = message.capacity();
  nlattr* nest = mnl_attr_nest_start_check(header, capacity, 0);
  if (nest == nullptr) return false;
  if (!mnl_attr_put_u16_check(header, capacity, WGALLOWEDIP_A_FAMILY,
                              static_cast<std::uint16_t>(prefix.ip.family)) ||
      !mnl_attr_put_check(header, capacity, WGALLOWEDIP_A_IPADDR, addressLength(prefix.ip.family),
                          prefix.ip.bytes.data()) ||
      !mnl_attr_put_u8_check(header, capacity, WGALLOWEDIP_A_CIDR_MASK,
                             static_cast<std::uint8_t>(prefix.bits))) {
    // Cancelling sets the message length back to where the nest began, which also drops the
    // attributes already put inside it.
    mnl_attr_nest_cancel(header, nest);
    return false;
  }
  mnl_attr_nest_end(header, nest);
  return true;
}

// Combines the options into one bit mask: remove (1) with updateOnly (4) gives 5. A result of 0
// makes putPeerHead leave the attribute out.
std::uint32_t peerFlags(const PeerConfig& peer) {
  std::uint32_t flags = 0;
  if (peer.remove) flags |= WGPEER_F_REMOVE_ME;
  if (peer.replaceAllowedIPs) flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
  if (peer.updateOnly) flags |= WGPEER_F_UPDATE_ONLY;
  return flags;
}

// The peer's key and, unless this continues the peer from the previous message, its settings.
bool putPeerHead(MessageBuilder& message, const PeerConfig& peer, bool continuation) {
  nlmsghdr* header = message.header();
  std::size_t capacity = message.capacity();
  if (!putKey(message, WGPEER_A_PUBLIC_KEY, peer.publicKey)) return false;
  // Repeating the flags here would do harm: WGPEER_F_REPLACE_ALLOWEDIPS would clear the allowed
  // IPs that the previous message has just set.
  if (continuation) return true;
  if (std::uint32_t flags = peerFlags(peer);
      flags != 0 && !mnl_attr_put_u32_check(header, capacity, WGPEER_A_FLAGS, flags)) {
    return false;
  }
  if (peer.presharedKey && !putKey(message, WGPEER_A_PRESHARED_KEY, *peer.presharedKey)) {
    return false;
  }
  if (peer.endpoint && !putEndpoint(message, *peer.endpoint)) return false;
  if (peer.persistentKeepaliveSeconds &&
      !mnl_attr_put_u16_check(header, capacity, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                              static_cast<std::uint16_t>(*peer.persistentKeepaliveSeconds))) {
    return false;
  }
  return true;
}

// Settings that are not set are left out, so the kernel keeps its current values; a port or mark
// of 0 that is set is still sent. On false, some attributes may already be in the message, and
// next() gives up the whole message.
bool putDeviceSettings(MessageBuilder& message, const Config& config) {
  nlmsghdr* header = message.header();
  std::size_t capacity = message.capacity();
  if (config.privateKey && !putKey(message, WGDEVICE_A_PRIVATE_KEY, *config.privateKey)) {
    return false;
  }
  if (config.listenPort &&
      !mnl_attr_put_u16_check(header, capacity, WGDEVICE_A_LISTEN_PORT,
                              static_cast<std::uint16_t>(*config.listenPort))) {
    return false;
  }
  if (config.firewallMark &&
      !mnl_attr_put_u32_check(header, capacity, WGDEVICE_A_FWMARK,
                              static_cast<std::uint32_t>(*config.firewallMark))) {
    return false;
  }
  // Goes out with the first message only. In a later one it would remove the peers that the
  // earlier messages added.
  if (config.replacePeers &&
      !mnl_attr_put_u32_check(header, capacity, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS)) {
    return false;
  }
  return true;
}

Status checkPrefix(const netaddr::Prefix& prefix) {
  // The family test comes first because addressBits takes anything but AF_INET for IPv6.
  if ((prefix.ip.family != AF_INET && prefix.ip.family != AF_INET6) || prefix.bits < 0 ||
      prefix.bits > addressBits(prefix.ip.family)) {
    return errorf("invalid allowed IP");
  }
  return success();
}

// Values the kernel cannot hold are refused before anything is sent.
Status checkConfig(const Config& config) {
  // The put helpers cast to 16 bits: without this test, 65536 would go out as port 0 and -1 as
  // 65535. The keepalive interval is tested for the same reason.
  if (config.listenPort && (*config.listenPort < 0 || *config.listenPort > 65535)) {
    return errorf("invalid listen port: {}", *config.listenPort);
  }
  if (config.firewallMark && *config.firewallMark < 0) {
    return errorf("invalid firewall mark: {}", *config.firewallMark);
  }
  for (const PeerConfig& peer : config.peers) {
    if (peer.persistentKeepaliveSeconds &&
        (*peer.persistentKeepaliveSeconds < 0 || *peer.persistentKeepaliveSeconds > 65535)) {
      return errorf("invalid persistent keepalive interval: {}", *peer.persistentKeepaliveSeconds);
    }
    if (peer.endpoint && (!peer.endpoint->ip || (peer.endpoint->ip->family != AF_INET &&
                                                 peer.endpoint->ip->family != AF_INET6))) {
      return errorf("invalid endpoint: no address");
    }
    for (const netaddr::Prefix& prefix : peer.allowedIPs) {
      Status valid = checkPrefix(prefix);
      if (!valid.ok()) return valid;
    }
  }
  return success();
}

}  // namespace

// Keeps a pointer to the config, not a copy, so the config must outlive the builder and stay
// unchanged between calls of next(). Sizes outside the range are clamped: 100 becomes 256 and
// 70000 becomes 65535.
SetDeviceBuilder::SetDeviceBuilder(std::uint16_t family, std::string_view name,
                                   const Config& config, std::size_t messageSize)
    : family_(family),
      name_(name),
      config_(&config),
      messageSize_(std::clamp(messageSize, kMinMessageSize, kMaxMessageSize)) {}

Result<SetDeviceBuilder> SetDeviceBuilder::start(std::uint16_t family, std::string_view name,
                                                 const Config& config, std::size_t messageSize) {
  Status valid = checkInterfaceName(name);
  // The config is looked at only if the name is valid, so a name error is the one reported.
  if (valid.ok()) valid = checkConfig(config);
  MESH_TRY(valid);
  return SetDeviceBuilder(family, name, config, messageSize);
}

// Builds the next message: interface name, device settings the first time, then as many peers as
// fit. A peer whose allowed IPs overflow is closed with those that fitted, and the following call
// resumes it at the next one.
Result<Bytes> SetDeviceBuilder::next() {
  const auto& peers = config_->peers;
  MessageBuilder message(family_, NLM_F_REQUEST | NLM_F_ACK, WG_CMD_SET_DEVICE, WG_GENL_VERSION,
                         messageSize_);
  nlmsghdr* header = message.header();
  if (!mnl_attr_put_strz_check(header, messageSize_, WGDEVICE_A_IFNAME, name_.c_str()) ||
      (first_ && !putDeviceSettings(message, *config_))) {
    return errorf("device settings do not fit in a netlink message");
  }
  // Work on a copy of the position: a message that fails leaves the cursor where it was.
  Position at = position_;
  // Without peers left there is no peer nest, so a config that has none gives a message with just
  // the name and settings.
  if (at.peer < peers.size()) {
    nlattr* peersNest = mnl_attr_nest_start_check(header, messageSize_, WGDEVICE_A_PEERS);
    if (peersNest == nullptr) return errorf("no room for peers in a netlink message");
    std::size_t placed = 0;
    while (at.peer < peers.size()) {
      const PeerConfig& peer = peers[at.peer];
      // The kernel drops a removed peer before it looks at allowed IPs; sending none keeps a
      // continuation from creating the peer again.
      const std::size_t ipCount = peer.remove ? 0 : peer.allowedIPs.size();
      nlattr* peerNest = mnl_attr_nest_start_check(header, messageSize_, 0);
      if (peerNest == nullptr) break;
      // A non-zero allowedIP means an earlier message already carried this peer's settings, so
      // only its key is repeated.
      if (!putPeerHead(message, peer, at.allowedIP > 0)) {
        mnl_attr_nest_cancel(header, peerNest);
        break;
      }
      if (at.allowedIP < ipCount) {
        const std::size_t firstIP = at.allowedIP;
        nlattr* ipsNest = mnl_attr_nest_start_check(header, messageSize_, WGPEER_A_ALLOWEDIPS);
        // Also ends at once when the nest itself found no room; allowedIP then has not moved and
        // the test below catches it.
        while (ipsNest != nullptr && at.allowedIP < ipCount &&
               putAllowedIP(message, peer.allowedIPs[at.allowedIP])) {
          ++at.allowedIP;
        }
        if (at.allowedIP == firstIP) {
          // Not even one allowed IP fits: the whole peer (or its rest) moves on.
          mnl_attr_nest_cancel(header, peerNest);
          break;
        }
        mnl_attr_nest_end(header, ipsNest);
      }
      mnl_attr_nest_end(header, peerNest);
      ++placed;
      if (at.allowedIP < ipCount) break;  // the peer goes on in the next message
      ++at.peer;
      at.allowedIP = 0;
    }
    // With 256 bytes and a 15-character name, headers, name and all four device settings take 100
    // bytes. The peers header adds 4 and leaves 152, while a peer with every setting and one IPv6
    // entry needs 168. It goes into the second message, where name and headers take only 44.
    if (placed > 0) {
      mnl_attr_nest_end(header, peersNest);
    } else if (first_) {
      // The device settings took the room; the peers start in the next message.
      mnl_attr_nest_cancel(header, peersNest);
    } else {
      // This message had no device settings and still held no peer, so another call would meet the
      // same limit; the error ends what would otherwise repeat forever.
      return errorf("a peer does not fit in a netlink message");
    }
  }
  // Reached only when the message is good. Clearing first_ also matters when no peer was placed:
  // the next message then omits the settings and has more room.
  position_ = at;
  first_ = false;
  return message.finish();
}

}  // namespace mesh::wgctrl::netlink
