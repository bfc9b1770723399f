#include "wgctrl/uapi_protocol.h"

#include "keys/hex.h"
#include "keys/public_key.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>

namespace mesh::wgctrl::uapi {
namespace {

// A plain decimal number no larger than `max`: no sign, no blanks, nothing after the digits.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseSigned(std::string_view text, std::int64_t min, std::int64_t max) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

void appendKeyHex(const Key& key, std::string& out) {
  keys::appendHex(key.data(), key.size(), out);
}

// Walks the lines of a reply up to its blank line. Errors name the line by number only: a line
// may carry a key, which must not end up in a log.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  struct Line {
    std::string_view key;
    std::string_view value;
  };

  // The next key=value line; nullopt after the blank line that ends the reply.
  Result<std::optional<Line>> next() {
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) return errorf("truncated reply");
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    ++number_;
    if (line.empty()) return std::optional<Line>();
    if (line.size() > kMaxLineLength) return errorf("reply line {} is too long", number_);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return errorf("reply line {} is not key=value", number_);
    }
    return std::optional<Line>(Line{line.substr(0, eq), line.substr(eq + 1)});
  }

  bool atEnd() const { return pos_ == text_.size(); }
  int number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int number_ = 0;
};

Error badValue(const LineReader& reader, std::string_view key) {
  return errorf("reply line {}: invalid {} value", reader.number(), key);
}

// The errno line and the blank line after it close every reply.
Result<std::int64_t> parseErrno(const LineReader& reader, std::string_view value) {
  auto number = parseSigned(value, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max());
  if (!number) return badValue(reader, "errno");
  return *number;
}

Status expectEndAfterErrno(LineReader& reader) {
  MESH_ASSIGN_OR_RETURN(auto line, reader.next());
  if (line.has_value()) return errorf("reply line {} follows errno", reader.number());
  if (!reader.atEnd()) return errorf("data after the end of the reply");
  return success();
}

// One key=value line of a get reply applied to the device being read.
Status applyGetLine(const LineReader& reader, const LineReader::Line& line, Device& device) {
  const auto& [key, value] = line;
  if (key == "private_key") {
    auto privateKey = keys::keyFromHex(value);
    if (!privateKey) return badValue(reader, key);
    device.privateKey = privateKey;
    auto publicKey = keys::publicKeyOf(*privateKey);
    sodium_memzero(privateKey->data(), privateKey->size());
    MESH_TRY(publicKey);
    device.publicKey = *publicKey;
    return success();
  }
  if (key == "listen_port") {
    auto port = netaddr::parsePort(value);
    if (!port) return badValue(reader, key);
    device.listenPort = *port;
    return success();
  }
  if (key == "fwmark") {
    auto mark = parseUnsigned(value, std::numeric_limits<std::uint32_t>::max());
    if (!mark) return badValue(reader, key);
    device.firewallMark = static_cast<int>(static_cast<std::uint32_t>(*mark));
    return success();
  }
  if (key == "public_key") {
    auto publicKey = keys::keyFromHex(value);
    if (!publicKey) return badValue(reader, key);
    device.peers.emplace_back().publicKey = *publicKey;
    return success();
  }

  bool peerKey = key == "preshared_key" || key == "endpoint" ||
                 key == "persistent_keepalive_interval" || key == "allowed_ip" ||
                 key == "protocol_version" || key == "last_handshake_time_sec" ||
                 key == "last_handshake_time_nsec" || key == "tx_bytes" || key == "rx_bytes";
  if (!peerKey) return success();  // a key from a newer protocol revision
  if (device.peers.empty()) {
    return errorf("reply line {}: {} before any public_key", reader.number(), key);
  }
  Peer& peer = device.peers.back();

  if (key == "preshared_key") {
    if (!keys::keyFromHex(value)) return badValue(reader, key);
  } else if (key == "endpoint") {
    auto endpoint = parseEndpoint(value);
    if (!endpoint.ok()) return badValue(reader, key);
    peer.endpoint = *endpoint;
  } else if (key == "persistent_keepalive_interval") {
    auto seconds = parseUnsigned(value, 65535);
    if (!seconds) return badValue(reader, key);
    peer.persistentKeepaliveSeconds = static_cast<int>(*seconds);
  } else if (key == "allowed_ip") {
    auto prefix = netaddr::parseCIDR(value);
    if (!prefix.ok()) return badValue(reader, key);
    peer.allowedIPs.push_back(*prefix);
  } else if (!parseUnsigned(value, std::numeric_limits<std::uint64_t>::max())) {
    return badValue(reader, key);  // counters, handshake time, protocol version
  }
  return success();
}

}  // namespace

void appendSetRequest(const Config& config, std::string& out) {
  auto sink = std::back_inserter(out);
  out += "set=1\n";
  if (config.privateKey) {
    out += "private_key=";
    appendKeyHex(*config.privateKey, out);
    out += '\n';
  }
  if (config.listenPort) fmt::format_to(sink, "listen_port={}\n", *config.listenPort);
  if (config.firewallMark) {
    fmt::format_to(sink, "fwmark={}\n", static_cast<std::uint32_t>(*config.firewallMark));
  }
  if (config.replacePeers) out += "replace_peers=true\n";
  for (const PeerConfig& peer : config.peers) {
    out += "public_key=";
    appendKeyHex(peer.publicKey, out);
    out += '\n';
    if (peer.remove) out += "remove=true\n";
    if (peer.updateOnly) out += "update_only=true\n";
    if (peer.presharedKey) {
      out += "preshared_key=";
      appendKeyHex(*peer.presharedKey, out);
      out += '\n';
    }
    if (peer.endpoint) {
      out += "endpoint=";
      out += formatEndpoint(*peer.endpoint);
      out += '\n';
    }
    if (peer.persistentKeepaliveSeconds) {
      fmt::format_to(sink, "persistent_keepalive_interval={}\n", *peer.persistentKeepaliveSeconds);
    }
    if (peer.replaceAllowedIPs) out += "replace_allowed_ips=true\n";
    for (const netaddr::Prefix& prefix : peer.allowedIPs) {
      out += "allowed_ip=";
      out += netaddr::toString(prefix);
      out += '\n';
    }
  }
  out += '\n';
}

std::string encodeSetRequest(const Config& config) {
  std::string out;
  // About 200 bytes describe a typical peer; one reservation keeps large requests linear.
  out.reserve(128 + config.peers.size() * 224);
  appendSetRequest(config, out);
  return out;
}

std::optional<std::size_t> findReplyEnd(std::string_view buffer, std::size_t searchFrom) {
  // A reply holds no blank line before its end, so the first one ends it; a reply may also be
  // nothing but that blank line.
  if (!buffer.empty() && buffer.front() == '\n') return 1;
  std::size_t from = searchFrom > 0 ? searchFrom - 1 : 0;
  std::size_t at = buffer.find("\n\n", from);
  if (at == std::string_view::npos) return std::nullopt;
  return at + 2;
}

Result<Device> parseGetReply(std::string_view reply) {
  Device device;
  // A reply refused half-way may already have given the private key: it is not left in the
  // discarded device. The returned device is the caller's to wipe.
  struct WipeUnlessReturned {
    Device& device;
    bool returned = false;
    ~WipeUnlessReturned() {
      if (!returned && device.privateKey) {
        sodium_memzero(device.privateKey->data(), device.privateKey->size());
      }
    }
  } wipe{device};
  LineReader reader(reply);
  while (true) {
    MESH_ASSIGN_OR_RETURN(auto line, reader.next());
    if (!line.has_value()) return errorf("reply without errno");
    if (line->key == "errno") {
      MESH_ASSIGN_OR_RETURN(std::int64_t number, parseErrno(reader, line->value));
      if (number != 0) return errorf("look-up refused: errno={}", number);
      MESH_TRY(expectEndAfterErrno(reader));
      wipe.returned = true;
      return device;
    }
    MESH_TRY(applyGetLine(reader, *line, device));
  }
}

Status parseSetReply(std::string_view reply) {
  LineReader reader(reply);
  MESH_ASSIGN_OR_RETURN(auto line, reader.next());
  if (!line.has_value()) return errorf("reply without errno");
  if (line->key != "errno") return errorf("reply line 1 is not errno");
  MESH_ASSIGN_OR_RETURN(std::int64_t number, parseErrno(reader, line->value));
  if (number != 0) return errorf("configuration refused: errno={}", number);
  return expectEndAfterErrno(reader);
}

std::string formatEndpoint(const netaddr::UDPAddr& endpoint) {
  if (!endpoint.ip) return fmt::format(":{}", endpoint.port);
  const netaddr::IP& ip = *endpoint.ip;
  if (ip.family != AF_INET6) return fmt::format("{}:{}", netaddr::toString(ip), endpoint.port);
  if (ip.scopeId != 0) {
    return fmt::format("[{}%{}]:{}", netaddr::toString(ip), ip.scopeId, endpoint.port);
  }
  return fmt::format("[{}]:{}", netaddr::toString(ip), endpoint.port);
}

Result<netaddr::UDPAddr> parseEndpoint(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return errorf("endpoint without port");
  std::string_view host = text.substr(0, colon);
  auto port = netaddr::parsePort(text.substr(colon + 1));
  if (!port) return errorf("invalid endpoint port");

  std::string_view zone;
  bool bracketed = !host.empty() && host.front() == '[';
  if (bracketed) {
    if (host.size() < 2 || host.back() != ']') return errorf("invalid endpoint address");
    host = host.substr(1, host.size() - 2);
    if (std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      zone = host.substr(percent + 1);
      host = host.substr(0, percent);
      if (zone.empty()) return errorf("invalid endpoint zone");
    }
  }
  auto ip = netaddr::parseIP(host);
  // IPv6 text goes in brackets and only IPv6 text does, so that the port is never mistaken for a
  // group of the address (an IPv4-mapped address in brackets comes back as IPv4).
  bool ipv6Text = host.find(':') != std::string_view::npos;
  if (!ip || bracketed != ipv6Text) return errorf("invalid endpoint address");
  // A numeric zone is an interface index; a named one is dropped rather than looked up, so that
  // reading a reply never reaches outside the process (only the address itself is ever used).
  if (!zone.empty()) {
    if (auto index = parseUnsigned(zone, std::numeric_limits<std::uint32_t>::max())) {
      ip->scopeId = static_cast<std::uint32_t>(*index);
    }
  }
  netaddr::UDPAddr endpoint;
  endpoint.ip = *ip;
  endpoint.port = *port;
  return endpoint;
}

}  // namespace mesh::wgctrl::uapi
