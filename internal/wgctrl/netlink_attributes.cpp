/*
 * Decodes single netlink attributes of WireGuard replies into plain values, or returns an error
 * when the payload does not fit the type. The scalar readers are the base: allowedIPFrom walks one
 * nest with u16From and u8From, and allowedIPsFrom calls it for each entry of a list. Nothing is
 * kept between calls, and results are copies that do not point into the message. The address-size
 * helpers and the name check also serve the code that builds requests.
 */
#include "wgctrl/netlink_attributes.h"

#include <linux/wireguard.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

namespace mesh::wgctrl::netlink {

std::uint8_t genericCommand(const nlmsghdr& message) {
  return static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(&message))->cmd;
}

Result<Key> keyFrom(const nlattr& attribute) {
  // The length must match exactly, since the copy below takes key.size() bytes whatever the
  // attribute holds.
  if (mnl_attr_get_payload_len(&attribute) != WG_KEY_LEN) return errorf("invalid key length");
  Key key;
  std::memcpy(key.data(), mnl_attr_get_payload(&attribute), key.size());
  return key;
}

Result<std::uint8_t> u8From(const nlattr& attribute) {
  // mnl_attr_validate refuses a payload shorter than the type, so the getter below cannot read
  // past the attribute. The 16-bit and 32-bit readers follow the same order.
  if (mnl_attr_validate(&attribute, MNL_TYPE_U8) < 0) return errorf("invalid 8-bit attribute");
  return mnl_attr_get_u8(&attribute);
}

Result<std::uint16_t> u16From(const nlattr& attribute) {
  if (mnl_attr_validate(&attribute, MNL_TYPE_U16) < 0) return errorf("invalid 16-bit attribute");
  return mnl_attr_get_u16(&attribute);
}

Result<std::uint32_t> u32From(const nlattr& attribute) {
  if (mnl_attr_validate(&attribute, MNL_TYPE_U32) < 0) return errorf("invalid 32-bit attribute");
  return mnl_attr_get_u32(&attribute);
}

Result<std::string> stringFrom(const nlattr& attribute) {
  if (mnl_attr_validate(&attribute, MNL_TYPE_NUL_STRING) < 0) {
    return errorf("invalid string attribute");
  }
  auto* text = static_cast<const char*>(mnl_attr_get_payload(&attribute));
  // Validation guarantees a NUL as the last byte; strnlen stops at an earlier one, so the five
  // bytes "wg0\0\0" give "wg0".
  return std::string(text, strnlen(text, mnl_attr_get_payload_len(&attribute)));
}

Result<netaddr::UDPAddr> endpointFrom(const nlattr& attribute) {
  std::size_t length = mnl_attr_get_payload_len(&attribute);
  const void* payload = mnl_attr_get_payload(&attribute);
  sa_family_t family = 0;
  if (length < sizeof(family)) return errorf("invalid endpoint");
  // Both sockaddr layouts begin with the family, so it is read first and decides which size the
  // payload must have.
  std::memcpy(&family, payload, sizeof(family));
  netaddr::UDPAddr endpoint;
  netaddr::IP ip;
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in address;
    std::memcpy(&address, payload, sizeof(address));
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), &address.sin_addr, 4);
    // Ports travel in network byte order: the bytes 0xCA 0x6C become 51820.
    endpoint.port = ntohs(address.sin_port);
  } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 address;
    std::memcpy(&address, payload, sizeof(address));
    ip.family = AF_INET6;
    std::memcpy(ip.bytes.data(), &address.sin6_addr, 16);
    ip.scopeId = address.sin6_scope_id;
    endpoint.port = ntohs(address.sin6_port);
  } else {
    return errorf("invalid endpoint");
  }
  endpoint.ip = ip;
  return endpoint;
}

// Every family other than AF_INET counts as IPv6 here and in addressLength, so callers check the
// family first.
int addressBits(int family) { return family == AF_INET ? 32 : 128; }
std::size_t addressLength(int family) { return family == AF_INET ? 4 : 16; }

Result<netaddr::Prefix> allowedIPFrom(const nlattr& nest) {
  std::optional<std::uint16_t> family;
  std::optional<std::uint8_t> bits;
  const nlattr* address = nullptr;
  Status parsed = forEachNested(nest, [&](const nlattr& attribute) -> Status {
    switch (mnl_attr_get_type(&attribute)) {
      case WGALLOWEDIP_A_FAMILY: {
        MESH_ASSIGN_OR_RETURN(family, u16From(attribute));
        break;
      }
      case WGALLOWEDIP_A_IPADDR:
        // Only remembered for now: its required length depends on the family, which may come later
        // in the nest.
        address = &attribute;
        break;
      case WGALLOWEDIP_A_CIDR_MASK: {
        MESH_ASSIGN_OR_RETURN(bits, u8From(attribute));
        break;
      }
      default:
        break;
    }
    return success();
  });
  MESH_TRY(parsed);
  // The order matters: the optionals are tested before they are read, and the family before the
  // size helpers use it. An IPv4 entry with 33 bits or a 16-byte address is refused.
  if (!family || !bits || address == nullptr || (*family != AF_INET && *family != AF_INET6) ||
      *bits > addressBits(*family) || mnl_attr_get_payload_len(address) != addressLength(*family)) {
    return errorf("invalid allowed IP");
  }
  netaddr::Prefix prefix;
  prefix.ip.family = *family;
  prefix.bits = *bits;
  std::memcpy(prefix.ip.bytes.data(), mnl_attr_get_payload(address), addressLength(*family));
  return prefix;
}

Result<std::vector<netaddr::Prefix>> allowedIPsFrom(const nlattr& nest) {
  std::vector<netaddr::Prefix> prefixes;
  // One bad entry fails the whole list; an empty nest gives an empty list.
  Status parsed = forEachNested(nest, [&](const nlattr& attribute) -> Status {
    MESH_ASSIGN_OR_RETURN(prefixes.emplace_back(), allowedIPFrom(attribute));
    return success();
  });
  MESH_TRY(parsed);
  return prefixes;
}

Status checkInterfaceName(std::string_view name) {
  // IFNAMSIZ is 16 and counts the closing NUL, so 15 characters pass and 16 do not.
  if (name.size() >= IFNAMSIZ) return errorf("interface name too long: {}", name);
  // The name is later sent as a C string, where an inner NUL would cut it and address another
  // interface.
  if (name.find('\0') != std::string_view::npos) return errorf("invalid interface name");
  return success();
}

}  // namespace mesh::wgctrl::netlink
