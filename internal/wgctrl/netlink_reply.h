// The kernel's answer to one request: the messages of a received batch, the acknowledgement and
// the error. Replies are untrusted input: every length is checked, and a batch that is cut short
// gives an error value.
#pragma once

#include "errors/result.h"
#include "wgctrl/netlink_attributes.h"

#include <cstdint>
#include <functional>

struct nlmsghdr;

namespace mesh::wgctrl::netlink {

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

}  // namespace mesh::wgctrl::netlink
