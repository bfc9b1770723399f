// Reads the host's addresses and main-table routes from the kernel: one rtnetlink dump of each,
// both families. Reading goes through netlink rather than `ip`'s text, which is meant for people
// and changes between versions; nothing here changes the host.
#include "client/route_bounds.h"
#include "errors/errno_text.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

namespace mesh::client {
namespace {

// The unique_ptr runs this on every way out of readHostNetworks, so the early error returns need
// no close of their own. It is not run for a null socket.
struct SocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

// `code` is errno as read at the call site, so nothing done while building the message can
// overwrite it first.
Error kernelError(std::string_view step, int code) {
  return errorf("reading the host's networks: {}: {}", step, lowercaseErrnoText(code));
}

// Gives nothing when the payload is not exactly 4 bytes for AF_INET or 16 otherwise, so the memcpy
// never reads past a short attribute. Any family but AF_INET counts as IPv6 here, so callers must
// filter the families first.
std::optional<netaddr::IP> addressOf(int family, const nlattr* attribute) {
  netaddr::IP ip;
  ip.family = family;
  const std::size_t size = family == AF_INET ? 4 : 16;
  if (mnl_attr_get_payload_len(attribute) != size) return std::nullopt;
  std::memcpy(ip.bytes.data(), mnl_attr_get_payload(attribute), size);
  return ip;
}

std::optional<netaddr::Prefix> prefixOf(const netaddr::IP& ip, int bits) {
  // The kernel's prefix length is an unsigned byte, so 33 for IPv4 or 200 for IPv6 could be
  // represented; such a length gives no prefix.
  if (bits < 0 || bits > (ip.family == AF_INET ? 32 : 128)) return std::nullopt;
  auto prefix = netaddr::parseCIDR(netaddr::toString(ip) + "/" + std::to_string(bits));
  if (!prefix.ok()) return std::nullopt;
  return *prefix;
}

// The attributes of one message, by type; the last of a type wins.
std::map<int, const nlattr*> attributesOf(const nlmsghdr* message, std::size_t headerSize) {
  std::map<int, const nlattr*> attributes;
  mnl_attr_parse(
      message, static_cast<unsigned>(headerSize),
      [](const nlattr* attribute, void* data) {
        (*static_cast<std::map<int, const nlattr*>*>(data))[mnl_attr_get_type(attribute)] =
            attribute;
        return MNL_CB_OK;
      },
      &attributes);
  // The map holds pointers into the message, not copies. They are good only until dump receives
  // its next batch into the same buffer.
  return attributes;
}

// One dump request of `type` and every message of its answer handed to `onMessage`.
Status dump(mnl_socket* socket, std::uint16_t type,
            const std::function<void(const nlmsghdr*)>& onMessage) {
  // A dump's batches are at most 32 KiB each (the kernel's largest); twice that is room to spare.
  std::vector<char> buffer(65536);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = type;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // Both dumps share one socket, so the type is added to tell their answers apart: started within
  // the same second, the two numbers still differ. mnl_cb_run fails on a message that carries
  // another sequence number.
  const auto seq = static_cast<unsigned>(std::time(nullptr)) + type;
  request->nlmsg_seq = seq;
  auto* family = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtgenmsg)));
  // Asks for every family in one dump, which is why the callbacks skip what is neither IPv4 nor
  // IPv6.
  family->rtgen_family = AF_UNSPEC;
  if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) {
    return kernelError("send", errno);
  }
  const unsigned portid = mnl_socket_get_portid(socket);
  struct Context {
    const std::function<void(const nlmsghdr*)>* onMessage;
  } context{&onMessage};
  while (true) {
    // The request has been sent by now, so its buffer is reused for the answers. Each receive
    // overwrites the previous batch, so `onMessage` must copy whatever it keeps.
    const ssize_t received = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (received < 0) {
      if (errno == EINTR) continue;
      return kernelError("receive", errno);
    }
    const int outcome = mnl_cb_run(
        buffer.data(), static_cast<std::size_t>(received), seq, portid,
        [](const nlmsghdr* message, void* data) {
          (*static_cast<Context*>(data)->onMessage)(message);
          // Always goes on: a callback that returns early skips its one message and cannot end the
          // dump.
          return MNL_CB_OK;
        },
        &context);
    // An error reported by the kernel arrives as a message, and mnl_cb_run turns it into errno.
    // Batches before it may already have been handed on, so a failed dump leaves the caller with
    // partial data.
    if (outcome == MNL_CB_ERROR) return kernelError("dump", errno);
    // Stop means that the end-of-dump message was seen. Any other outcome means only that this
    // batch is used up, and the loop waits for the next.
    if (outcome == MNL_CB_STOP) return success();
  }
}

std::string deviceName(unsigned index) {
  char name[IF_NAMESIZE] = {};
  // The interface can vanish between the dump and this lookup. The name is then empty, but the
  // address or route is still recorded and still counts in the overlap checks.
  if (index == 0 || if_indextoname(index, name) == nullptr) return {};
  return name;
}

}  // namespace

// Runs the two dumps one after the other on a single socket, then reads the DNS servers. A failure
// in either dump returns the error and drops what was collected so far.
Result<HostNetworks> readHostNetworks() {
  try {
    Socket socket(mnl_socket_open(NETLINK_ROUTE));
    if (!socket) return kernelError("socket", errno);
    // Binding has to come before the dumps: it gives the socket the port ID that dump checks the
    // answers against.
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
      return kernelError("bind", errno);
    }
    HostNetworks host;
    MESH_TRY(dump(socket.get(), RTM_GETADDR, [&](const nlmsghdr* message) {
      const auto* header = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
      if (header->ifa_family != AF_INET && header->ifa_family != AF_INET6) return;
      auto attributes = attributesOf(message, sizeof(ifaddrmsg));
      // IFA_LOCAL is the host's own address; IFA_ADDRESS the peer's on a point-to-point link and
      // the same address elsewhere. IPv6 gives IFA_ADDRESS only.
      const nlattr* localAttribute =
          attributes.contains(IFA_LOCAL) ? attributes[IFA_LOCAL] : attributes[IFA_ADDRESS];
      const nlattr* networkAttribute =
          attributes.contains(IFA_ADDRESS) ? attributes[IFA_ADDRESS] : localAttribute;
      // Null here means that neither attribute came. With IFA_LOCAL present, `networkAttribute` is
      // never null, as it falls back to it, so one check covers both.
      if (localAttribute == nullptr) return;
      auto local = addressOf(header->ifa_family, localAttribute);
      auto peer = addressOf(header->ifa_family, networkAttribute);
      if (!local || !peer) return;
      // The prefix length belongs to IFA_ADDRESS, so on a point-to-point link this is the peer's
      // network and need not contain `local`.
      auto network = prefixOf(*peer, header->ifa_prefixlen);
      if (!network) return;
      HostAddress address{deviceName(header->ifa_index), *local, *network, {}};
      if (attributes.contains(IFA_LABEL)) {
        address.label = mnl_attr_get_str(attributes[IFA_LABEL]);
      }
      host.addresses.push_back(std::move(address));
    }));
    MESH_TRY(dump(socket.get(), RTM_GETROUTE, [&](const nlmsghdr* message) {
      const auto* header = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
      if (header->rtm_family != AF_INET && header->rtm_family != AF_INET6) return;
      auto attributes = attributesOf(message, sizeof(rtmsg));
      // The header's table field has only 8 bits; RTA_TABLE carries the full 32-bit number and
      // therefore takes precedence.
      const unsigned table = attributes.contains(RTA_TABLE)
                                 ? mnl_attr_get_u32(attributes[RTA_TABLE])
                                 : header->rtm_table;
      if (table != RT_TABLE_MAIN) return;
      // A default route comes without RTA_DST and with a length of 0. It keeps this initial
      // address and gets `bits` 0, by which refuseNetwork recognises it.
      netaddr::IP destination;
      destination.family = header->rtm_family;
      if (attributes.contains(RTA_DST)) {
        auto given = addressOf(header->rtm_family, attributes[RTA_DST]);
        if (!given) return;
        destination = *given;
      }
      auto prefix = prefixOf(destination, header->rtm_dst_len);
      if (!prefix) return;
      std::string device;
      // A route without a single output interface, such as a multipath one, keeps an empty device
      // name; its destination is recorded all the same.
      if (attributes.contains(RTA_OIF)) {
        device = deviceName(mnl_attr_get_u32(attributes[RTA_OIF]));
      }
      HostRoute route{std::move(device), *prefix, std::nullopt, header->rtm_protocol};
      if (attributes.contains(RTA_GATEWAY)) {
        route.gateway = addressOf(header->rtm_family, attributes[RTA_GATEWAY]);
      }
      host.routes.push_back(std::move(route));
    }));
    // A file that cannot be opened reads as empty text, which gives no DNS servers rather than an
    // error.
    std::ifstream resolvConf("/etc/resolv.conf");
    const std::string text((std::istreambuf_iterator<char>(resolvConf)),
                           std::istreambuf_iterator<char>());
    host.dnsServers = nameServers(text);
    return host;
  } catch (const std::bad_alloc&) {
    return errorf("reading the host's networks: out of memory");
  }
}

}  // namespace mesh::client
