// A received WebSocket text frame goes through the envelope reader; when it reads, its payload
// goes through every payload decoder, whatever the kind says, because a decoder must take any
// value. Neither may crash, throw, or recurse without bound.
#include "jsonwire/jsonwire.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = mesh::jsonwire::unmarshalMessage(bytes);
  if (!message.ok()) return 0;
  (void)mesh::jsonwire::decodeRegisterResponse(message->Payload);
  (void)mesh::jsonwire::decodePeers(message->Payload);
  (void)mesh::jsonwire::decodeSubnetUpdate(message->Payload);
  return 0;
}
