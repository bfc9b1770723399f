// A generic netlink request being built in a buffer of fixed capacity, and the sequence number
// the socket stamps on it when it is sent.
#pragma once

#include "wgctrl/netlink_attributes.h"

#include <cstddef>
#include <cstdint>

struct nlmsghdr;

namespace mesh::wgctrl::netlink {

// Room for the small requests (family look-up, device dump) and the least a SET_DEVICE message
// is given.
inline constexpr std::size_t kMinMessageSize = 256;

// The _check forms of libmnl's writers refuse what does not fit in the capacity, which is how the
// peer list finds where to split.
class MessageBuilder {
 public:
  MessageBuilder(std::uint16_t type, std::uint16_t flags, std::uint8_t command,
                 std::uint8_t version, std::size_t capacity);
  MessageBuilder(const MessageBuilder&) = delete;
  MessageBuilder& operator=(const MessageBuilder&) = delete;
  // A message abandoned half-way may hold key material.
  ~MessageBuilder();

  nlmsghdr* header() { return header_; }
  std::size_t capacity() const { return buffer_.size(); }

  // The message, cut to its length. The room beyond it may still hold attributes that were
  // cancelled (a preshared key among them): it is wiped first.
  Bytes finish();

 private:
  Bytes buffer_;
  nlmsghdr* header_;
};

// Sets the sequence number of an encoded request.
void setSequence(Bytes& message, std::uint32_t seq);

}  // namespace mesh::wgctrl::netlink
