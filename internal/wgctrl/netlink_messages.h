// The kernel backend's netlink messages as plain bytes: building the requests of the generic
// netlink families "nlctrl" (family look-up) and "wireguard" (device get and set), and reading the
// kernel's replies. Nothing here touches a socket, so every function can be tested and fuzzed on
// a machine whose kernel has no WireGuard. Replies are untrusted input: every length is checked,
// and a malformed batch gives an error value.
#pragma once

#include "errors/result.h"
#include "wgctrl/wgctrl.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct nlmsghdr;
struct nlattr;

namespace mesh::wgctrl::netlink {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Largest SET_DEVICE message the encoder builds. The kernel takes a netlink message up to the
// socket's send buffer (212992 bytes by default), but all peers of a message sit in one nested
// attribute, whose length field has 16 bits; a message within 64 KiB keeps that nest valid.
// Bigger messages mean fewer round trips for big peer lists.
inline constexpr std::size_t kMaxMessageSize = 65535;

// What one received batch of netlink messages said about the request it answers.
struct ReplyStatus {
  bool finished = false;     // the answer is complete: end of dump, acknowledgement or error
  int kernelError = 0;       // > 0: the kernel refused the request with this errno value
  bool interrupted = false;  // the dump's data changed while it was read; ask again
};

// Walks every message of a received batch. Messages with another sequence number than `seq` are
// left-overs of an earlier request and skipped. Data messages (family messages, not control
// messages) go to `onData`; an error from it ends the walk. A batch that does not split exactly
// into whole messages is an error.
Result<ReplyStatus> walkReplies(ByteView batch, std::uint32_t seq,
                                const std::function<Status(const nlmsghdr&)>& onData);

// Sets the sequence number of an encoded request.
void setSequence(Bytes& message, std::uint32_t seq);

// CTRL_CMD_GETFAMILY for `name`, acknowledged.
Bytes encodeGetFamily(std::string_view name);
// The family id from a reply of the controller family.
Result<std::uint16_t> parseFamilyId(const nlmsghdr& message);

// WG_CMD_GET_DEVICE as a dump, naming the interface. Fails on a name the kernel cannot hold.
Result<Bytes> encodeGetDevice(std::uint16_t family, std::string_view name);

// Collects a device from the messages of a GET_DEVICE dump. The kernel spreads a big device over
// many messages and may cut a peer's allowed IPs between two of them; the continuation repeats
// the peer's public key, so a peer whose key equals the previous peer's is merged into it.
class DeviceDumpParser {
 public:
  DeviceDumpParser() = default;
  DeviceDumpParser(const DeviceDumpParser&) = delete;
  DeviceDumpParser& operator=(const DeviceDumpParser&) = delete;
  // The private key stays in the parser after its device is moved out, and in a dump that is
  // abandoned: it is wiped here.
  ~DeviceDumpParser();
  Status add(const nlmsghdr& message);
  Device& device() { return device_; }

 private:
  Status addPeer(const nlattr& peerAttribute);
  Device device_;
};

// WG_CMD_SET_DEVICE requests, acknowledged, each at most `messageSize` bytes (capped at
// kMaxMessageSize). The device settings (private key, listen port, firewall mark, replace-peers
// flag) go in the first message only. Peers fill each message in order; when a peer's allowed IPs
// overflow, the next message carries the same public key again with the rest of them and none of
// the peer's other settings. A config without peers is one message. Fails on values the kernel
// cannot take.
Result<std::vector<Bytes>> encodeSetDevice(std::uint16_t family, std::string_view name,
                                           const Config& config,
                                           std::size_t messageSize = kMaxMessageSize);

// The reverse of encodeSetDevice, joining continued peers: the interface name and the config the
// messages carry. Used to check the encoder and by the fuzz target.
struct SetRequest {
  std::string name;
  Config config;
};
Result<SetRequest> decodeSetDevice(std::span<const Bytes> messages);

}  // namespace mesh::wgctrl::netlink
