// WG_CMD_SET_DEVICE requests, built one message at a time. A big peer list does not fit in one
// netlink message, so the builder is a cursor over the config: each call to next() fills one
// message from where the previous one stopped, and the backend sends it and waits for the
// kernel's acknowledgement before it asks for the next. Nothing here touches a socket.
#pragma once

#include "errors/result.h"
#include "wgctrl/netlink_attributes.h"
#include "wgctrl/wgctrl.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::wgctrl::netlink {

// Largest SET_DEVICE message the builder makes. The kernel takes a netlink message up to the
// socket's send buffer (212992 bytes by default), but all peers of a message sit in one nested
// attribute, whose length field has 16 bits; a message within 64 KiB keeps that nest valid.
// Bigger messages mean fewer round trips for big peer lists.
inline constexpr std::size_t kMaxMessageSize = 65535;

// The messages are acknowledged requests of at most `messageSize` bytes (clamped to
// [kMinMessageSize, kMaxMessageSize]). The first message carries the device settings (private
// key, listen port, firewall mark, replace-peers flag); every later one only the interface name
// and peers, so the private key is never in more than one message. Peers fill each message in
// order; when a peer's allowed IPs overflow, the next message carries the same public key again
// with the rest of them and none of the peer's other settings. A config without peers is one
// message.
class SetDeviceBuilder {
 public:
  // Where the next message begins: the peer, and the first of its allowed IPs still to send
  // (> 0 only when the peer continues from the previous message).
  struct Position {
    std::size_t peer = 0;
    std::size_t allowedIP = 0;
  };

  // Refuses values the kernel cannot take before any message is built. The builder refers to
  // `config`, which must outlive it.
  static Result<SetDeviceBuilder> start(std::uint16_t family, std::string_view name,
                                        const Config& config,
                                        std::size_t messageSize = kMaxMessageSize);

  // True once the last message has been handed out.
  bool finished() const { return !first_ && position_.peer >= config_->peers.size(); }
  Position position() const { return position_; }
  bool nextIsFirst() const { return first_; }

  // The next message; the position moves past what it holds. Fails only when not even one peer
  // fits in a message, which the least message size rules out for a valid config.
  Result<Bytes> next();

 private:
  SetDeviceBuilder(std::uint16_t family, std::string_view name, const Config& config,
                   std::size_t messageSize);

  std::uint16_t family_;
  std::string name_;
  const Config* config_;
  std::size_t messageSize_;
  Position position_;
  bool first_ = true;
};

}  // namespace mesh::wgctrl::netlink
