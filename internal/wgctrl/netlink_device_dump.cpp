/*
 * Builds the two read requests and turns their replies into a family id and a device. The id from
 * parseFamilyId is what encodeGetDevice needs as its message type, so the family look-up comes
 * first. Each data message of the dump then goes through DeviceDumpParser::add in the order
 * received, which fills one shared device and hands every peer nest to addPeer. That order matters
 * because a peer is joined only with the one stored just before it.
 */
#include "wgctrl/netlink_device_dump.h"

#include "wgctrl/netlink_request.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <utility>

namespace mesh::wgctrl::netlink {

Bytes encodeGetFamily(std::string_view name) {
  // GENL_NAMSIZ includes the closing NUL, so at most 15 characters are kept. The attribute then
  // takes at most 20 bytes and fits easily in kMinMessageSize.
  std::string text(name.substr(0, GENL_NAMSIZ - 1));
  MessageBuilder message(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, CTRL_CMD_GETFAMILY, 1,
                         kMinMessageSize);
  mnl_attr_put_strz_check(message.header(), message.capacity(), CTRL_ATTR_FAMILY_NAME,
                          text.c_str());
  return message.finish();
}

Result<std::uint16_t> parseFamilyId(const nlmsghdr& message) {
  // Stays empty until the attribute is seen, which tells a reply without an id from one with any
  // numeric value.
  std::optional<std::uint16_t> id;
  Status parsed = forEachGenericAttribute(message, [&](const nlattr& attribute) -> Status {
    if (mnl_attr_get_type(&attribute) == CTRL_ATTR_FAMILY_ID) {
      MESH_ASSIGN_OR_RETURN(id, u16From(attribute));
    }
    return success();
  });
  MESH_TRY(parsed);
  if (!id) return errorf("netlink family reply without id");
  return *id;
}

Result<Bytes> encodeGetDevice(std::uint16_t family, std::string_view name) {
  // Checked before building: a valid name has at most 15 characters, so the put below has room and
  // its result needs no test.
  MESH_TRY(checkInterfaceName(name));
  MessageBuilder message(family, NLM_F_REQUEST | NLM_F_DUMP, WG_CMD_GET_DEVICE, WG_GENL_VERSION,
                         kMinMessageSize);
  mnl_attr_put_strz_check(message.header(), message.capacity(), WGDEVICE_A_IFNAME,
                          std::string(name).c_str());
  return message.finish();
}

DeviceDumpParser::~DeviceDumpParser() {
  if (device_.privateKey) {
    // sodium_memzero is used because a plain memset just before destruction may be optimised away.
    sodium_memzero(device_.privateKey->data(), device_.privateKey->size());
  }
}

// Called once per message of the dump. Device fields are overwritten when they appear again, while
// peers accumulate across calls. Fields stored before an error stay in device_, so a device is
// complete only if every call succeeded.
Status DeviceDumpParser::add(const nlmsghdr& message) {
  return forEachGenericAttribute(message, [&](const nlattr& attribute) -> Status {
    switch (mnl_attr_get_type(&attribute)) {
      case WGDEVICE_A_IFNAME: {
        MESH_ASSIGN_OR_RETURN(device_.name, stringFrom(attribute));
        break;
      }
      case WGDEVICE_A_PRIVATE_KEY: {
        MESH_ASSIGN_OR_RETURN(device_.privateKey, keyFrom(attribute));
        break;
      }
      case WGDEVICE_A_PUBLIC_KEY: {
        MESH_ASSIGN_OR_RETURN(device_.publicKey, keyFrom(attribute));
        break;
      }
      case WGDEVICE_A_LISTEN_PORT: {
        MESH_ASSIGN_OR_RETURN(device_.listenPort, u16From(attribute));
        break;
      }
      case WGDEVICE_A_FWMARK: {
        auto mark = u32From(attribute);
        if (!mark.ok()) return mark.error();
        device_.firewallMark = static_cast<int>(*mark);
        break;
      }
      case WGDEVICE_A_PEERS:
        // An error from a peer ends both walks and becomes the result of add.
        return forEachNested(attribute, [&](const nlattr& peer) { return addPeer(peer); });
      // Unknown attribute types are skipped, so a kernel that reports more does not break the
      // dump.
      default:
        break;
    }
    return success();
  });
}

// Decodes the nest into a local peer first, so device_.peers changes only once the whole nest has
// proved valid.
Status DeviceDumpParser::addPeer(const nlattr& peerAttribute) {
  Peer peer;
  bool hasKey = false;
  Status parsed = forEachNested(peerAttribute, [&](const nlattr& attribute) -> Status {
    switch (mnl_attr_get_type(&attribute)) {
      case WGPEER_A_PUBLIC_KEY: {
        MESH_ASSIGN_OR_RETURN(peer.publicKey, keyFrom(attribute));
        hasKey = true;
        break;
      }
      case WGPEER_A_ENDPOINT: {
        MESH_ASSIGN_OR_RETURN(peer.endpoint, endpointFrom(attribute));
        break;
      }
      case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL: {
        MESH_ASSIGN_OR_RETURN(peer.persistentKeepaliveSeconds, u16From(attribute));
        break;
      }
      case WGPEER_A_ALLOWEDIPS: {
        auto prefixes = allowedIPsFrom(attribute);
        if (!prefixes.ok()) return prefixes.error();
        // Appends rather than assigns, so a second list in the same nest adds to the first.
        peer.allowedIPs.insert(peer.allowedIPs.end(), prefixes->begin(), prefixes->end());
        break;
      }
      default:
        break;
    }
    return success();
  });
  if (!parsed.ok()) return parsed;
  if (!hasKey) return errorf("peer without public key");
  // Only the last stored peer is compared: keys A, A give one entry, but A, B, A give three. The
  // merge takes over just the allowed IPs; the endpoint and keepalive from the first part stay.
  if (!device_.peers.empty() && device_.peers.back().publicKey == peer.publicKey) {
    auto& allowed = device_.peers.back().allowedIPs;
    allowed.insert(allowed.end(), peer.allowedIPs.begin(), peer.allowedIPs.end());
  } else {
    device_.peers.push_back(std::move(peer));
  }
  return success();
}

}  // namespace mesh::wgctrl::netlink
