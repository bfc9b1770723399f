/*
 * Turns a sequence of generic netlink messages that configure a WireGuard device back into one
 * SetRequest. The messages are read in order into the same request: the first may carry device
 * settings, later ones only the interface name and more peers. A peer split across messages is
 * joined again when the next message opens with the same key. The first fault ends the decoding
 * with an error, so a partly filled request is not returned.
 */
#include "support/netlink_set_decoder.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>

#include <utility>

namespace mesh::wgctrl::netlink {
namespace {

struct DecodedPeer {
  PeerConfig peer;
  bool hasSettings = false;  // anything beside the key and the allowed IPs
};

// Attributes may come in any order, so the key's presence is checked only after the whole nest has
// been walked.
Result<DecodedPeer> decodePeer(const nlattr& nest) {
  DecodedPeer decoded;
  bool hasKey = false;
  Status parsed = forEachNested(nest, [&](const nlattr& attribute) -> Status {
    PeerConfig& peer = decoded.peer;
    switch (mnl_attr_get_type(&attribute)) {
      case WGPEER_A_PUBLIC_KEY: {
        auto key = keyFrom(attribute);
        if (!key.ok()) return key.error();
        peer.publicKey = *key;
        hasKey = true;
        return success();
      }
      case WGPEER_A_FLAGS: {
        auto flags = u32From(attribute);
        if (!flags.ok()) return flags.error();
        // Unknown bits are refused, and so is an explicit zero; a peer without flags must omit the
        // attribute. With the known bits 1, 2 and 4, a value of 6 sets replaceAllowedIPs and
        // updateOnly, while 8 is an error.
        if ((*flags & ~static_cast<std::uint32_t>(__WGPEER_F_ALL)) != 0 || *flags == 0) {
          return errorf("invalid peer flags");
        }
        peer.remove = (*flags & WGPEER_F_REMOVE_ME) != 0;
        peer.replaceAllowedIPs = (*flags & WGPEER_F_REPLACE_ALLOWEDIPS) != 0;
        peer.updateOnly = (*flags & WGPEER_F_UPDATE_ONLY) != 0;
        break;
      }
      case WGPEER_A_PRESHARED_KEY: {
        auto key = keyFrom(attribute);
        if (!key.ok()) return key.error();
        peer.presharedKey = *key;
        break;
      }
      case WGPEER_A_ENDPOINT: {
        auto endpoint = endpointFrom(attribute);
        if (!endpoint.ok()) return endpoint.error();
        peer.endpoint = *endpoint;
        break;
      }
      case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL: {
        auto seconds = u16From(attribute);
        if (!seconds.ok()) return seconds.error();
        peer.persistentKeepaliveSeconds = *seconds;
        break;
      }
      case WGPEER_A_ALLOWEDIPS: {
        auto prefixes = allowedIPsFrom(attribute);
        if (!prefixes.ok()) return prefixes.error();
        // Appends, so several allowed-IPs attributes in one nest add up.
        peer.allowedIPs.insert(peer.allowedIPs.end(), prefixes->begin(), prefixes->end());
        return success();
      }
      default:
        return errorf("unexpected peer attribute {}", mnl_attr_get_type(&attribute));
    }
    // Reached only by the cases that break; the key and the allowed IPs return earlier because a
    // continued peer may carry them.
    decoded.hasSettings = true;
    return success();
  });
  if (!parsed.ok()) return parsed.error();
  if (!hasKey) return errorf("peer without public key");
  return decoded;
}

}  // namespace

Result<SetRequest> decodeSetDevice(std::span<const Bytes> messages) {
  if (messages.empty()) return errorf("no messages");
  SetRequest request;
  for (std::size_t index = 0; index < messages.size(); ++index) {
    const Bytes& bytes = messages[index];
    const bool first = index == 0;
    // Both headers must be present before their fields are read through the cast below.
    if (bytes.size() < NLMSG_HDRLEN + GENL_HDRLEN) return errorf("truncated netlink message");
    Bytes copy(bytes);  // aligned for the header casts
    const auto& message = *reinterpret_cast<const nlmsghdr*>(copy.data());
    // Each buffer must hold exactly one message, with neither missing nor trailing bytes.
    if (message.nlmsg_len != copy.size()) return errorf("netlink message length mismatch");
    if (genericCommand(message) != WG_CMD_SET_DEVICE) return errorf("not a set-device message");
    bool named = false;
    bool firstPeerOfMessage = true;
    Status parsed = forEachGenericAttribute(message, [&](const nlattr& attribute) -> Status {
      const auto type = mnl_attr_get_type(&attribute);
      if (!first && type != WGDEVICE_A_IFNAME && type != WGDEVICE_A_PEERS) {
        return errorf("device setting outside the first message");
      }
      Config& config = request.config;
      switch (type) {
        case WGDEVICE_A_IFNAME: {
          auto name = stringFrom(attribute);
          if (!name.ok()) return name.error();
          if (Status valid = checkInterfaceName(*name); !valid.ok()) return valid;
          // The first message has set request.name by now, since a message without a name fails at
          // the end of its turn.
          if (!first && *name != request.name) return errorf("messages name different devices");
          request.name = *name;
          named = true;
          return success();
        }
        case WGDEVICE_A_PRIVATE_KEY: {
          auto key = keyFrom(attribute);
          if (!key.ok()) return key.error();
          config.privateKey = *key;
          return success();
        }
        case WGDEVICE_A_LISTEN_PORT: {
          auto port = u16From(attribute);
          if (!port.ok()) return port.error();
          config.listenPort = *port;
          return success();
        }
        case WGDEVICE_A_FWMARK: {
          auto mark = u32From(attribute);
          if (!mark.ok()) return mark.error();
          // Marks above 0x7fffffff turn negative but keep their 32 bits: 0xffffffff becomes -1.
          config.firewallMark = static_cast<int>(*mark);
          return success();
        }
        case WGDEVICE_A_FLAGS: {
          auto flags = u32From(attribute);
          if (!flags.ok()) return flags.error();
          if (*flags != WGDEVICE_F_REPLACE_PEERS) return errorf("invalid device flags");
          config.replacePeers = true;
          return success();
        }
        case WGDEVICE_A_PEERS:
          return forEachNested(attribute, [&](const nlattr& nest) -> Status {
            auto decoded = decodePeer(nest);
            if (!decoded.ok()) return decoded.error();
            // Only the first peer of a later message can continue the last one stored. If message
            // 0 ends with peer A and message 1 holds A and B, A's ranges join the stored entry and
            // B becomes a new one. The same key repeated within one message makes a separate
            // entry.
            const bool continuation = !first && firstPeerOfMessage && !config.peers.empty() &&
                                      config.peers.back().publicKey == decoded->peer.publicKey;
            firstPeerOfMessage = false;
            if (!continuation) {
              config.peers.push_back(std::move(decoded->peer));
              return success();
            }
            // A continuation may add only allowed IPs. A repeated replace-allowed-IPs flag, for
            // instance, would make the kernel drop the ranges sent before it.
            if (decoded->hasSettings) return errorf("continued peer repeats its settings");
            auto& allowed = config.peers.back().allowedIPs;
            allowed.insert(allowed.end(), decoded->peer.allowedIPs.begin(),
                           decoded->peer.allowedIPs.end());
            return success();
          });
        default:
          return errorf("unexpected device attribute {}", type);
      }
    });
    if (!parsed.ok()) return parsed.error();
    // `named` starts false for each message, so later messages must repeat the name too.
    if (!named) return errorf("message without interface name");
  }
  return request;
}

}  // namespace mesh::wgctrl::netlink
