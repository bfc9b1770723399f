// Bounded readers of netlink attributes. Replies from the kernel are untrusted input: every
// walker checks that the attributes fill their buffer exactly, and every reader checks the length
// of the value before it copies it, so a malformed message gives an error value.
#pragma once

#include "errors/result.h"
#include "netaddr/netaddr.h"
#include "wgctrl/wgctrl.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mesh::wgctrl::netlink {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Attributes sit back to back, each padded to four bytes. A buffer that does not end exactly after
// its last attribute (give or take that padding) was cut short. `visit` returns a Status; an error
// ends the walk.
template <typename Visit>
Status forEachAttribute(const void* payload, std::size_t length, Visit&& visit) {
  if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return errorf("netlink attributes too long");
  }
  auto* attribute = static_cast<const nlattr*>(payload);
  int remaining = static_cast<int>(length);
  while (mnl_attr_ok(attribute, remaining)) {
    Status visited = visit(*attribute);
    if (!visited.ok()) return visited;
    remaining -= static_cast<int>(MNL_ALIGN(attribute->nla_len));
    attribute = mnl_attr_next(attribute);
  }
  if (remaining > 0) return errorf("truncated netlink attribute");
  return success();
}

template <typename Visit>
Status forEachNested(const nlattr& nest, Visit&& visit) {
  return forEachAttribute(mnl_attr_get_payload(&nest), mnl_attr_get_payload_len(&nest),
                          std::forward<Visit>(visit));
}

// The attributes of a generic netlink message, after its family header.
template <typename Visit>
Status forEachGenericAttribute(const nlmsghdr& message, Visit&& visit) {
  if (message.nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) return errorf("truncated netlink message");
  auto* payload = static_cast<const std::uint8_t*>(mnl_nlmsg_get_payload(&message));
  return forEachAttribute(payload + GENL_HDRLEN, message.nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN,
                          std::forward<Visit>(visit));
}

// The command of a generic netlink message whose length was checked.
std::uint8_t genericCommand(const nlmsghdr& message);

Result<Key> keyFrom(const nlattr& attribute);
Result<std::uint8_t> u8From(const nlattr& attribute);
Result<std::uint16_t> u16From(const nlattr& attribute);
Result<std::uint32_t> u32From(const nlattr& attribute);
// A NUL-terminated string, read up to its first NUL.
Result<std::string> stringFrom(const nlattr& attribute);
// A sockaddr_in or sockaddr_in6, as the kernel stores a peer's endpoint.
Result<netaddr::UDPAddr> endpointFrom(const nlattr& attribute);
// One allowed IP (family, address, prefix length) and the list nest that holds them.
Result<netaddr::Prefix> allowedIPFrom(const nlattr& nest);
Result<std::vector<netaddr::Prefix>> allowedIPsFrom(const nlattr& nest);

// Prefix length and address size of an address family (AF_INET or AF_INET6).
int addressBits(int family);
std::size_t addressLength(int family);

// A name the kernel can hold as an interface name: shorter than IFNAMSIZ, without NUL.
Status checkInterfaceName(std::string_view name);

}  // namespace mesh::wgctrl::netlink
