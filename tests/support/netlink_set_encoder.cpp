/*
 * Runs the SET_DEVICE builder until it is finished and collects its messages in the order they
 * must be sent. If one fails, those already built are wiped and the error is returned, so the
 * caller gets a whole request or none.
 */
#include "support/netlink_set_encoder.h"

#include <sodium.h>

#include <utility>

namespace mesh::wgctrl::netlink {

Result<std::vector<Bytes>> encodeSetDevice(std::uint16_t family, std::string_view name,
                                           const Config& config, std::size_t messageSize) {
  MESH_ASSIGN_OR_RETURN(SetDeviceBuilder builder,
                        SetDeviceBuilder::start(family, name, config, messageSize));
  std::vector<Bytes> messages;
  while (!builder.finished()) {
    auto message = builder.next();
    if (!message.ok()) {
      // The first message holds the private key.
      for (Bytes& built : messages) sodium_memzero(built.data(), built.size());
      return message.error();
    }
    messages.push_back(std::move(*message));
  }
  return messages;
}

}  // namespace mesh::wgctrl::netlink
