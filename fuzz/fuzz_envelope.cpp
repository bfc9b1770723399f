// A received WebSocket text frame goes through the agent's reader, which decodes the payload of
// the kinds it acts on straight into their records, and through the reference decoder that holds
// the payload as a generic document first. Neither may crash, throw, or recurse without bound,
// and both must come to the same fault or the same records.
#include "jsonwire/jsonwire.h"
#include "jsonwire_oracle/document_decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto direct = mesh::jsonwire::unmarshalMessage(bytes);
  const auto reference = mesh::jsonwire::oracle::decodeMessage(bytes);
  if (direct.ok() != reference.ok()) std::abort();
  if (!direct.ok()) {
    if (direct.error().message() != reference.error().message()) std::abort();
    return 0;
  }
  if (!mesh::jsonwire::oracle::sameMessage(*direct, *reference)) std::abort();
  return 0;
}
