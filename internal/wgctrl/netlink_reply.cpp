#include "wgctrl/netlink_reply.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace mesh::wgctrl::netlink {
namespace {

// The kernel reports errors as negative errno values.
int errnoValue(int error) {
  if (error == std::numeric_limits<int>::min()) return EPROTO;
  return error < 0 ? -error : error;
}

}  // namespace

Result<ReplyStatus> walkReplies(ByteView batch, std::uint32_t seq,
                                const std::function<Status(const nlmsghdr&)>& onData) {
  if (batch.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return errorf("netlink batch too long");
  }
  // Headers are read in place; a buffer that is not four-byte aligned is copied first.
  Bytes aligned;
  if (reinterpret_cast<std::uintptr_t>(batch.data()) % alignof(nlmsghdr) != 0) {
    aligned.assign(batch.begin(), batch.end());
    batch = aligned;
  }
  ReplyStatus status;
  // Lengths are checked here rather than with mnl_nlmsg_ok, which takes a length beyond 2 GiB
  // for a negative one.
  std::size_t offset = 0;
  while (batch.size() - offset >= sizeof(nlmsghdr)) {
    auto* message = reinterpret_cast<const nlmsghdr*>(batch.data() + offset);
    if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > batch.size() - offset) break;
    if (message->nlmsg_seq == seq) {
      if ((message->nlmsg_flags & NLM_F_DUMP_INTR) != 0) status.interrupted = true;
      switch (message->nlmsg_type) {
        case NLMSG_NOOP:
          break;
        case NLMSG_OVERRUN:
          return errorf("netlink overrun");
        case NLMSG_ERROR: {
          if (message->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
            return errorf("truncated netlink error message");
          }
          int error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message))->error;
          status.finished = true;
          status.kernelError = errnoValue(error);
          return status;
        }
        case NLMSG_DONE: {
          // A dump that failed half-way reports its error here.
          status.finished = true;
          int error = 0;
          if (mnl_nlmsg_get_payload_len(message) >= sizeof(error)) {
            std::memcpy(&error, mnl_nlmsg_get_payload(message), sizeof(error));
          }
          if (error < 0) status.kernelError = errnoValue(error);
          return status;
        }
        default:
          if (message->nlmsg_type >= NLMSG_MIN_TYPE) {
            MESH_TRY(onData(*message));
          }
          break;
      }
    }
    offset = std::min<std::size_t>(batch.size(), offset + NLMSG_ALIGN(message->nlmsg_len));
  }
  if (offset < batch.size()) return errorf("truncated netlink message");
  return status;
}

}  // namespace mesh::wgctrl::netlink
