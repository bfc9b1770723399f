/*
 * Lays out a generic netlink request at the front of a buffer allocated at full capacity.
 * Attributes are appended through the header, whose length field tracks how far the message
 * reaches, and finish() cuts the buffer there.
 */
#include "wgctrl/netlink_request.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sodium.h>

#include <utility>

namespace mesh::wgctrl::netlink {

// header_ points into buffer_, so the buffer must keep its storage while attributes are added.
MessageBuilder::MessageBuilder(std::uint16_t type, std::uint16_t flags, std::uint8_t command,
                               std::uint8_t version, std::size_t capacity)
    : buffer_(capacity) {
  header_ = mnl_nlmsg_put_header(buffer_.data());
  header_->nlmsg_type = type;
  header_->nlmsg_flags = flags;
  auto* generic = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(header_, GENL_HDRLEN));
  generic->cmd = command;
  generic->version = version;
}

MessageBuilder::~MessageBuilder() { sodium_memzero(buffer_.data(), buffer_.size()); }

Bytes MessageBuilder::finish() {
  const std::size_t length = header_->nlmsg_len;
  sodium_memzero(buffer_.data() + length, buffer_.size() - length);
  buffer_.resize(length);
  return std::move(buffer_);
}

// The message must hold at least a whole netlink header.
void setSequence(Bytes& message, std::uint32_t seq) {
  reinterpret_cast<nlmsghdr*>(message.data())->nlmsg_seq = seq;
}

}  // namespace mesh::wgctrl::netlink
