/*
 * Encodes requests for the kernel's WireGuard interface and decodes what comes back, without doing
 * any I/O. A request is built in a MessageBuilder, gets its number from setSequence, and
 * walkReplies uses that number to pick the matching replies and pass their data on, for instance
 * to parseFamilyId or DeviceDumpParser::add. encodeSetDevice spreads a large config over several
 * messages, which must keep their order because only the first holds device settings and a later
 * one may continue a peer. decodeSetDevice joins such a sequence into one config again.
 */
#include "wgctrl/netlink_messages.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace mesh::wgctrl::netlink {
namespace {

// Also the lower bound for SET_DEVICE messages. The largest single step fits: headers 20 bytes, a
// 15-character name 20, the peer list and peer nests 8, a public key 36, flags 8, a preshared key
// 36, an IPv6 endpoint 32, a keepalive 8, the list header 4 and one IPv6 allowed IP 40 make 212.
constexpr std::size_t kMinMessageSize = 256;

// Attributes sit back to back, each padded to four bytes. A buffer that does not end exactly after
// its last attribute (give or take that padding) was cut short.
template <typename Visit>
Status forEachAttribute(const void* payload, std::size_t length, Visit&& visit) {
  // mnl_attr_ok takes the remaining length as an int, and a larger value would not survive the
  // cast below.
  if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return errorf("netlink attributes too long");
  }
  auto* attribute = static_cast<const nlattr*>(payload);
  int remaining = static_cast<int>(length);
  while (mnl_attr_ok(attribute, remaining)) {
    Status visited = visit(*attribute);
    if (!visited.ok()) return visited;
    // The last attribute may lack its padding: with 5 bytes left and nla_len 5, the aligned step
    // is 8 and remaining becomes -3. That is a proper end, so only a positive rest counts as
    // truncation.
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
  // The lengths are unsigned, so without this check the subtraction below would wrap to a huge
  // payload for a message shorter than 20 bytes.
  if (message.nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) return errorf("truncated netlink message");
  auto* payload = static_cast<const std::uint8_t*>(mnl_nlmsg_get_payload(&message));
  return forEachAttribute(payload + GENL_HDRLEN, message.nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN,
                          std::forward<Visit>(visit));
}

// Nothing is checked here; decodeSetDevice calls it only after it has made sure that both headers
// are present.
std::uint8_t genericCommand(const nlmsghdr& message) {
  return static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(&message))->cmd;
}

Result<Key> keyFrom(const nlattr& attribute) {
  // A key is accepted only at its full length, neither shortened nor padded.
  if (mnl_attr_get_payload_len(&attribute) != WG_KEY_LEN) return errorf("invalid key length");
  Key key;
  std::memcpy(key.data(), mnl_attr_get_payload(&attribute), key.size());
  return key;
}

Result<std::uint8_t> u8From(const nlattr& attribute) {
  if (mnl_attr_validate(&attribute, MNL_TYPE_U8) < 0) return errorf("invalid 8-bit attribute");
  return mnl_attr_get_u8(&attribute);
}

Result<std::uint16_t> u16From(const nlattr& attribute) {
  // Validation refuses a payload that is too short, so the read cannot run past the attribute.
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
  return std::string(text, strnlen(text, mnl_attr_get_payload_len(&attribute)));
}

Result<netaddr::UDPAddr> endpointFrom(const nlattr& attribute) {
  std::size_t length = mnl_attr_get_payload_len(&attribute);
  const void* payload = mnl_attr_get_payload(&attribute);
  sa_family_t family = 0;
  if (length < sizeof(family)) return errorf("invalid endpoint");
  std::memcpy(&family, payload, sizeof(family));
  netaddr::UDPAddr endpoint;
  netaddr::IP ip;
  // A payload longer than its structure is accepted and the rest ignored. A family that does not
  // match its size, such as AF_INET6 with only 16 bytes, ends in the error branch.
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in address;
    std::memcpy(&address, payload, sizeof(address));
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), &address.sin_addr, 4);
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

int addressBits(int family) { return family == AF_INET ? 32 : 128; }
std::size_t addressLength(int family) { return family == AF_INET ? 4 : 16; }

Result<netaddr::Prefix> allowedIPFrom(const nlattr& nest) {
  std::optional<std::uint16_t> family;
  std::optional<std::uint8_t> bits;
  // Attributes may come in any order, so the address waits as a pointer into the message until the
  // family is known.
  const nlattr* address = nullptr;
  Status parsed = forEachNested(nest, [&](const nlattr& attribute) -> Status {
    switch (mnl_attr_get_type(&attribute)) {
      case WGALLOWEDIP_A_FAMILY: {
        auto value = u16From(attribute);
        if (!value.ok()) return value.error();
        family = *value;
        break;
      }
      case WGALLOWEDIP_A_IPADDR:
        address = &attribute;
        break;
      case WGALLOWEDIP_A_CIDR_MASK: {
        auto value = u8From(attribute);
        if (!value.ok()) return value.error();
        bits = *value;
        break;
      }
      default:
        break;
    }
    return success();
  });
  if (!parsed.ok()) return parsed.error();
  // Short-circuit evaluation protects the dereferences. The bounds follow the family: at most 32
  // bits and exactly 4 bytes for IPv4, 128 bits and 16 bytes for IPv6.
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
  Status parsed = forEachNested(nest, [&](const nlattr& attribute) -> Status {
    auto prefix = allowedIPFrom(attribute);
    if (!prefix.ok()) return prefix.error();
    prefixes.push_back(*prefix);
    return success();
  });
  if (!parsed.ok()) return parsed.error();
  return prefixes;
}

// ---- encoding

// A request in a buffer of fixed capacity; the _check forms of libmnl's writers refuse what does
// not fit, which is how the peer list finds where to split.
class MessageBuilder {
 public:
  MessageBuilder(std::uint16_t type, std::uint16_t flags, std::uint8_t command,
                 std::uint8_t version, std::size_t capacity)
      : buffer_(capacity) {
    // Both put calls advance nlmsg_len, to 16 and then 20 bytes, and the writers append at that
    // length. The capacity must therefore hold at least the two headers.
    header_ = mnl_nlmsg_put_header(buffer_.data());
    header_->nlmsg_type = type;
    header_->nlmsg_flags = flags;
    auto* generic = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(header_, GENL_HDRLEN));
    generic->cmd = command;
    generic->version = version;
  }

  nlmsghdr* header() { return header_; }
  std::size_t capacity() const { return buffer_.size(); }

  // Cuts the buffer to the bytes in use and gives it away. The builder must not be used
  // afterwards, since its header pointer no longer refers to a buffer it owns.
  Bytes finish() {
    buffer_.resize(header_->nlmsg_len);
    return std::move(buffer_);
  }

 private:
  Bytes buffer_;
  // Points into buffer_, which therefore keeps its size until finish().
  nlmsghdr* header_;
};

bool putKey(MessageBuilder& message, std::uint16_t type, const Key& key) {
  return mnl_attr_put_check(message.header(), message.capacity(), type, key.size(), key.data());
}

// The address must be present and of one of the two families, which checkConfig has established:
// the optional is dereferenced at once, and a family other than AF_INET is written as IPv6.
bool putEndpoint(MessageBuilder& message, const netaddr::UDPAddr& endpoint) {
  const netaddr::IP& ip = *endpoint.ip;
  if (ip.family == AF_INET) {
    // Zero-initialised so that the structure's padding goes out as zeros and not as stack
    // contents.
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

// Writes the entry whole or not at all: on failure the nest is cancelled, which sets the message
// length back to where it began. An IPv4 entry takes 28 bytes (4 + 8 + 8 + 8) and an IPv6 entry
// 40, as its address attribute takes 20.
bool putAllowedIP(MessageBuilder& message, const netaddr::Prefix& prefix) {
  nlmsghdr* header = message.header();
  std::size_t capacity = message.capacity();
  // Entries are told apart by position, so their type carries no meaning and is 0; allowedIPsFrom
  // does not look at it either.
  nlattr* nest = mnl_attr_nest_start_check(header, capacity, 0);
  if (nest == nullptr) return false;
  if (!mnl_attr_put_u16_check(header, capacity, WGALLOWEDIP_A_FAMILY,
                              static_cast<std::uint16_t>(prefix.ip.family)) ||
      !mnl_attr_put_check(header, capacity, WGALLOWEDIP_A_IPADDR, addressLength(prefix.ip.family),
                          prefix.ip.bytes.data()) ||
      !mnl_attr_put_u8_check(header, capacity, WGALLOWEDIP_A_CIDR_MASK,
                             static_cast<std::uint8_t>(prefix.bits))) {
    mnl_attr_nest_cancel(header, nest);
    return false;
  }
  mnl_attr_nest_end(header, nest);
  return true;
}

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
  // The key goes into continuations too, because it tells which peer the allowed IPs belong to.
  // When a later put fails, what was already written stays in the message, so the caller has to
  // cancel the peer's nest.
  if (!putKey(message, WGPEER_A_PUBLIC_KEY, peer.publicKey)) return false;
  // Repeating the settings would do harm: a second replace-allowed-IPs flag would remove the ones
  // the previous message has just added.
  if (continuation) return true;
  // No flags means no attribute, and decodePeer refuses one that holds zero.
  if (std::uint32_t flags = peerFlags(peer);
      flags != 0 && !mnl_attr_put_u32_check(header, capacity, WGPEER_A_FLAGS, flags)) {
    return false;
  }
  if (peer.presharedKey && !putKey(message, WGPEER_A_PRESHARED_KEY, *peer.presharedKey)) {
    return false;
  }
  if (peer.endpoint && !putEndpoint(message, *peer.endpoint)) return false;
  // The test is for presence, not for a nonzero value: an interval of 0 is sent and turns
  // keepalive off, while a missing one leaves the peer's setting alone.
  if (peer.persistentKeepaliveSeconds &&
      !mnl_attr_put_u16_check(header, capacity, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                              static_cast<std::uint16_t>(*peer.persistentKeepaliveSeconds))) {
    return false;
  }
  return true;
}

// A missing optional writes nothing, so the device keeps its present value. With everything set
// this takes 60 bytes: 36 for the key and 8 for each of the three others.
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
  // This flag may go only into the first message of a sequence; in a later one it would remove the
  // peers that the earlier messages had set.
  if (config.replacePeers &&
      !mnl_attr_put_u32_check(header, capacity, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS)) {
    return false;
  }
  return true;
}

Status checkInterfaceName(std::string_view name) {
  if (name.size() >= IFNAMSIZ) return errorf("interface name too long: {}", name);
  if (name.find('\0') != std::string_view::npos) return errorf("invalid interface name");
  return success();
}

Status checkPrefix(const netaddr::Prefix& prefix) {
  // The family is tested before the length because addressBits answers 128 for anything that is
  // not AF_INET.
  if ((prefix.ip.family != AF_INET && prefix.ip.family != AF_INET6) || prefix.bits < 0 ||
      prefix.bits > addressBits(prefix.ip.family)) {
    return errorf("invalid allowed IP");
  }
  return success();
}

// Values the kernel cannot hold are refused before anything is sent.
Status checkConfig(const Config& config) {
  // Ports are kept as int but sent in 16 bits, so 65536 would arrive as 0 if the cast in
  // putDeviceSettings were the first to see it.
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
    // putEndpoint dereferences the address without a test of its own and relies on this one.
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

// ---- decoding of SET_DEVICE (the encoder's mirror)

struct DecodedPeer {
  PeerConfig peer;
  bool hasSettings = false;  // anything beside the key and the allowed IPs
};

// Stricter than the dump parser: an unknown attribute is an error here, not skipped, so a decoded
// request holds nothing that went unnoticed. Attribute order does not matter, but the public key
// must be present.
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
        // Returning here, as the allowed IPs do, bypasses the line after the switch that sets
        // hasSettings; the cases that break reach it.
        return success();
      }
      case WGPEER_A_FLAGS: {
        auto flags = u32From(attribute);
        if (!flags.ok()) return flags.error();
        // Refuses bits outside the known set, and also zero, which the encoder never writes. A
        // value of 6 passes and means replace the allowed IPs (2) and update only (4).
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
        peer.allowedIPs.insert(peer.allowedIPs.end(), prefixes->begin(), prefixes->end());
        return success();
      }
      default:
        return errorf("unexpected peer attribute {}", mnl_attr_get_type(&attribute));
    }
    decoded.hasSettings = true;
    return success();
  });
  if (!parsed.ok()) return parsed.error();
  if (!hasKey) return errorf("peer without public key");
  return decoded;
}

// The kernel reports errors as negative errno values.
int errnoValue(int error) {
  // The smallest int has no positive counterpart and negating it would overflow, so it becomes a
  // general protocol error. An ordinary value such as -19 becomes 19.
  if (error == std::numeric_limits<int>::min()) return EPROTO;
  return error < 0 ? -error : error;
}

}  // namespace

// ---- replies

Result<ReplyStatus> walkReplies(ByteView batch, std::uint32_t seq,
                                const std::function<Status(const nlmsghdr&)>& onData) {
  if (batch.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return errorf("netlink batch too long");
  }
  // Headers are read in place; a buffer that is not four-byte aligned is copied first.
  Bytes aligned;
  if (reinterpret_cast<std::uintptr_t>(batch.data()) % alignof(nlmsghdr) != 0) {
    aligned.assign(batch.begin(), batch.end());
    // From here on the view refers to the local copy, so a message handed to onData may be gone
    // once this function returns; the callback must copy what it wants to keep.
    batch = aligned;
  }
  ReplyStatus status;
  // Lengths are checked here rather than with mnl_nlmsg_ok, which takes a length beyond 2 GiB
  // for a negative one.
  std::size_t offset = 0;
  // The offset never exceeds the batch size, so this unsigned subtraction cannot wrap.
  while (batch.size() - offset >= sizeof(nlmsghdr)) {
    auto* message = reinterpret_cast<const nlmsghdr*>(batch.data() + offset);
    // Leaving the loop keeps the offset short of the end, which the check after the loop reports
    // as truncation. A length below the header size would otherwise stall the walk or read a
    // broken header.
    if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > batch.size() - offset) break;
    // Messages with another sequence number, such as late replies to an earlier request, are
    // stepped over without an error.
    if (message->nlmsg_seq == seq) {
      // The kernel sets this flag when the listed objects changed during the dump. The walk
      // continues and the caller learns that the result may be inconsistent.
      if ((message->nlmsg_flags & NLM_F_DUMP_INTR) != 0) status.interrupted = true;
      switch (message->nlmsg_type) {
        case NLMSG_NOOP:
          break;
        case NLMSG_OVERRUN:
          return errorf("netlink overrun");
        case NLMSG_ERROR: {
          // The payload must hold the error code and the header of the request it answers, so 16 +
          // 4 + 16 = 36 bytes are needed.
          if (message->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
            return errorf("truncated netlink error message");
          }
          int error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message))->error;
          // An acknowledgement is an error message with code 0, so it also arrives here and gives
          // a finished status with kernelError 0. Whatever follows in the batch is not read.
          status.finished = true;
          status.kernelError = errnoValue(error);
          return status;
        }
        case NLMSG_DONE: {
          // A dump that failed half-way reports its error here.
          status.finished = true;
          int error = 0;
          // The error code is optional in this message; without it the dump counts as successful.
          if (mnl_nlmsg_get_payload_len(message) >= sizeof(error)) {
            std::memcpy(&error, mnl_nlmsg_get_payload(message), sizeof(error));
          }
          if (error < 0) status.kernelError = errnoValue(error);
          return status;
        }
        default:
          // Types below NLMSG_MIN_TYPE are reserved for control messages and carry no data for the
          // callback. An error from the callback ends the walk.
          if (message->nlmsg_type >= NLMSG_MIN_TYPE) {
            Status handled = onData(*message);
            if (!handled.ok()) return handled.error();
          }
          break;
      }
    }
    // The last message may come without its padding: a 21-byte message in a 21-byte batch would
    // move the offset to 24, and the minimum holds it at 21 so that the walk ends cleanly.
    offset = std::min<std::size_t>(batch.size(), offset + NLMSG_ALIGN(message->nlmsg_len));
  }
  if (offset < batch.size()) return errorf("truncated netlink message");
  // Reaching this point leaves finished as it began, since neither an acknowledgement nor the end
  // of a dump was seen; an empty batch ends here as well.
  return status;
}

// Writes into the finished message, which must start with a complete header. The number has to be
// the one later given to walkReplies, or the replies are skipped.
void setSequence(Bytes& message, std::uint32_t seq) {
  reinterpret_cast<nlmsghdr*>(message.data())->nlmsg_seq = seq;
}

Bytes encodeGetFamily(std::string_view name) {
  std::string text(name.substr(0, GENL_NAMSIZ - 1));
  MessageBuilder message(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, CTRL_CMD_GETFAMILY, 1,
                         kMinMessageSize);
  // The result needs no test: with at most 15 characters the message reaches 40 of its 256 bytes.
  mnl_attr_put_strz_check(message.header(), message.capacity(), CTRL_ATTR_FAMILY_NAME,
                          text.c_str());
  return message.finish();
}

Result<std::uint16_t> parseFamilyId(const nlmsghdr& message) {
  std::optional<std::uint16_t> id;
  Status parsed = forEachGenericAttribute(message, [&](const nlattr& attribute) -> Status {
    if (mnl_attr_get_type(&attribute) == CTRL_ATTR_FAMILY_ID) {
      auto value = u16From(attribute);
      if (!value.ok()) return value.error();
      id = *value;
    }
    return success();
  });
  if (!parsed.ok()) return parsed.error();
  // A well-formed reply can still lack the attribute, and without the id no WireGuard request can
  // be addressed.
  if (!id) return errorf("netlink family reply without id");
  return *id;
}

Result<Bytes> encodeGetDevice(std::uint16_t family, std::string_view name) {
  Status valid = checkInterfaceName(name);
  if (!valid.ok()) return valid.error();
  MessageBuilder message(family, NLM_F_REQUEST | NLM_F_DUMP, WG_CMD_GET_DEVICE, WG_GENL_VERSION,
                         kMinMessageSize);
  // The name check above limits this attribute to 20 bytes, so it fits.
  mnl_attr_put_strz_check(message.header(), message.capacity(), WGDEVICE_A_IFNAME,
                          std::string(name).c_str());
  return message.finish();
}

DeviceDumpParser::~DeviceDumpParser() {
  if (device_.privateKey) {
    // The wipe must go through sodium_memzero, as an ordinary clearing right before destruction
    // could be optimised away.
    sodium_memzero(device_.privateKey->data(), device_.privateKey->size());
  }
}

Status DeviceDumpParser::add(const nlmsghdr& message) {
  return forEachGenericAttribute(message, [&](const nlattr& attribute) -> Status {
    switch (mnl_attr_get_type(&attribute)) {
      case WGDEVICE_A_IFNAME: {
        auto name = stringFrom(attribute);
        if (!name.ok()) return name.error();
        device_.name = *name;
        break;
      }
      case WGDEVICE_A_PRIVATE_KEY: {
        auto key = keyFrom(attribute);
        if (!key.ok()) return key.error();
        device_.privateKey = *key;
        break;
      }
      case WGDEVICE_A_PUBLIC_KEY: {
        auto key = keyFrom(attribute);
        if (!key.ok()) return key.error();
        device_.publicKey = *key;
        break;
      }
      case WGDEVICE_A_LISTEN_PORT: {
        auto port = u16From(attribute);
        if (!port.ok()) return port.error();
        device_.listenPort = *port;
        break;
      }
      case WGDEVICE_A_FWMARK: {
        auto mark = u32From(attribute);
        if (!mark.ok()) return mark.error();
        device_.firewallMark = static_cast<int>(*mark);
        break;
      }
      case WGDEVICE_A_PEERS:
        // Peers are handled as they are met, so those before a malformed one are already in the
        // device when the error is returned.
        return forEachNested(attribute, [&](const nlattr& peer) { return addPeer(peer); });
      default:
        break;
    }
    return success();
  });
}

Status DeviceDumpParser::addPeer(const nlattr& peerAttribute) {
  Peer peer;
  bool hasKey = false;
  Status parsed = forEachNested(peerAttribute, [&](const nlattr& attribute) -> Status {
    switch (mnl_attr_get_type(&attribute)) {
      case WGPEER_A_PUBLIC_KEY: {
        auto key = keyFrom(attribute);
        if (!key.ok()) return key.error();
        peer.publicKey = *key;
        hasKey = true;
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
        peer.allowedIPs.insert(peer.allowedIPs.end(), prefixes->begin(), prefixes->end());
        break;
      }
      default:
        break;
    }
    return success();
  });
  if (!parsed.ok()) return parsed;
  // The key is the peer's identity, and the merge below could not be decided without it.
  if (!hasKey) return errorf("peer without public key");
  // Takes only the allowed IPs from a continuation. Peers with equal keys that do not follow each
  // other directly stay separate entries.
  if (!device_.peers.empty() && device_.peers.back().publicKey == peer.publicKey) {
    auto& allowed = device_.peers.back().allowedIPs;
    allowed.insert(allowed.end(), peer.allowedIPs.begin(), peer.allowedIPs.end());
  } else {
    device_.peers.push_back(std::move(peer));
  }
  return success();
}

// ---- SET_DEVICE

Result<std::vector<Bytes>> encodeSetDevice(std::uint16_t family, std::string_view name,
                                           const Config& config, std::size_t messageSize) {
  Status valid = checkInterfaceName(name);
  if (valid.ok()) valid = checkConfig(config);
  if (!valid.ok()) return valid.error();
  // A size outside the limits is adjusted, not refused: a request for 100 bytes works with 256.
  messageSize = std::clamp(messageSize, kMinMessageSize, kMaxMessageSize);
  const std::string interfaceName(name);
  const auto& peers = config.peers;

  std::vector<Bytes> messages;
  std::size_t peerIndex = 0;
  std::size_t ipIndex = 0;  // > 0: the peer at peerIndex continues from this allowed IP
  // The body runs at least once, so a config without peers still yields one message with the
  // device settings. peerIndex and ipIndex carry the position from one message to the next.
  do {
    MessageBuilder message(family, NLM_F_REQUEST | NLM_F_ACK, WG_CMD_SET_DEVICE, WG_GENL_VERSION,
                           messageSize);
    nlmsghdr* header = message.header();
    // The name is repeated in each message because the kernel handles them as separate requests;
    // the settings go only into the first.
    if (!mnl_attr_put_strz_check(header, messageSize, WGDEVICE_A_IFNAME, interfaceName.c_str()) ||
        (messages.empty() && !putDeviceSettings(message, config))) {
      return errorf("device settings do not fit in a netlink message");
    }
    if (peerIndex < peers.size()) {
      nlattr* peersNest = mnl_attr_nest_start_check(header, messageSize, WGDEVICE_A_PEERS);
      if (peersNest == nullptr) return errorf("no room for peers in a netlink message");
      std::size_t placed = 0;
      while (peerIndex < peers.size()) {
        const PeerConfig& peer = peers[peerIndex];
        // The kernel drops a removed peer before it looks at allowed IPs; sending none keeps a
        // continuation from creating the peer again.
        const std::size_t ipCount = peer.remove ? 0 : peer.allowedIPs.size();
        // Three nests can be open at once: the peer list, the peer and its allowed IPs. Cancelling
        // the peer's nest also drops what was written inside it, so the message falls back to the
        // last complete peer.
        nlattr* peerNest = mnl_attr_nest_start_check(header, messageSize, 0);
        if (peerNest == nullptr) break;
        if (!putPeerHead(message, peer, ipIndex > 0)) {
          mnl_attr_nest_cancel(header, peerNest);
          break;
        }
        if (ipIndex < ipCount) {
          const std::size_t first = ipIndex;
          nlattr* ipsNest = mnl_attr_nest_start_check(header, messageSize, WGPEER_A_ALLOWEDIPS);
          // A bare peer with ten IPv4 allowed IPs, sent to wg0 in 256-byte messages without device
          // settings, starts its list at 76 bytes. Six entries of 28 bytes bring it to 244 and the
          // seventh fails, so ipIndex stops at 6 and the next message carries the other four.
          while (ipsNest != nullptr && ipIndex < ipCount &&
                 putAllowedIP(message, peer.allowedIPs[ipIndex])) {
            ++ipIndex;
          }
          // Also covers a list nest that could not be opened. Sending the settings alone would
          // leave ipIndex at 0, and the next message would take the peer for a new one and repeat
          // them.
          if (ipIndex == first) {
            // Not even one allowed IP fits: the whole peer (or its rest) moves on.
            mnl_attr_nest_cancel(header, peerNest);
            break;
          }
          mnl_attr_nest_end(header, ipsNest);
        }
        mnl_attr_nest_end(header, peerNest);
        ++placed;
        if (ipIndex < ipCount) break;  // the peer goes on in the next message
        ++peerIndex;
        ipIndex = 0;
      }
      // A message after the first that places no peer would be built again in the same way without
      // end, so that case is an error. An empty first message is different, because the next one
      // has the room its device settings took.
      if (placed > 0) {
        mnl_attr_nest_end(header, peersNest);
      } else if (messages.empty()) {
        // The device settings took the room; the peers start in the next message.
        mnl_attr_nest_cancel(header, peersNest);
      } else {
        return errorf("a peer does not fit in a netlink message");
      }
    }
    messages.push_back(message.finish());
  } while (peerIndex < peers.size());
  return messages;
}

// Reverses encodeSetDevice and is as strict about the sequence: the messages must be complete, in
// order and for one interface. An error in any of them discards the whole request.
Result<SetRequest> decodeSetDevice(std::span<const Bytes> messages) {
  if (messages.empty()) return errorf("no messages");
  SetRequest request;
  for (std::size_t index = 0; index < messages.size(); ++index) {
    const Bytes& bytes = messages[index];
    const bool first = index == 0;
    if (bytes.size() < NLMSG_HDRLEN + GENL_HDRLEN) return errorf("truncated netlink message");
    Bytes copy(bytes);  // aligned for the header casts
    const auto& message = *reinterpret_cast<const nlmsghdr*>(copy.data());
    // The walkers trust nlmsg_len, so a larger value would lead them past the copy; a smaller one
    // would hide trailing bytes.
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
          // The first message sets the name, and the later ones must repeat it exactly.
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
          config.firewallMark = static_cast<int>(*mark);
          return success();
        }
        case WGDEVICE_A_FLAGS: {
          auto flags = u32From(attribute);
          if (!flags.ok()) return flags.error();
          // Compared for equality because this is the only device flag accepted; zero and added
          // bits are both refused.
          if (*flags != WGDEVICE_F_REPLACE_PEERS) return errorf("invalid device flags");
          config.replacePeers = true;
          return success();
        }
        case WGDEVICE_A_PEERS:
          return forEachNested(attribute, [&](const nlattr& nest) -> Status {
            auto decoded = decodePeer(nest);
            if (!decoded.ok()) return decoded.error();
            // Only the first peer of a later message can continue the one before it, as the
            // encoder splits a peer only at the end of a message. An equal key in any other place
            // starts a new entry.
            const bool continuation = !first && firstPeerOfMessage && !config.peers.empty() &&
                                      config.peers.back().publicKey == decoded->peer.publicKey;
            firstPeerOfMessage = false;
            if (!continuation) {
              config.peers.push_back(std::move(decoded->peer));
              return success();
            }
            // A continuation consists of the key and allowed IPs; settings here would mean a
            // sequence that encodeSetDevice does not produce for a split peer.
            if (decoded->hasSettings) return errorf("continued peer repeats its settings");
            auto& allowed = config.peers.back().allowedIPs;
            // Appending in message order restores the original list: six prefixes from one message
            // and four from the next give the ten that were split.
            allowed.insert(allowed.end(), decoded->peer.allowedIPs.begin(),
                           decoded->peer.allowedIPs.end());
            return success();
          });
        default:
          return errorf("unexpected device attribute {}", type);
      }
    });
    if (!parsed.ok()) return parsed.error();
    // The flag starts anew with each message, so a name in the first does not excuse its absence
    // from a later one.
    if (!named) return errorf("message without interface name");
  }
  return request;
}

}  // namespace mesh::wgctrl::netlink
