// Any bytes as the payload of each kind the agent decodes, with the kind before the payload (the
// payload is decoded in the same pass) and after it (decoded in a second pass over its text). The
// agent's direct decoder and the reference decoder through a generic document must agree.
#include "jsonwire/jsonwire.h"
#include "jsonwire_oracle/document_decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void compare(const std::string& message) {
  const auto direct = mesh::jsonwire::unmarshalMessage(message);
  const auto reference = mesh::jsonwire::oracle::decodeMessage(message);
  if (direct.ok() != reference.ok()) std::abort();
  if (direct.ok() && !mesh::jsonwire::oracle::sameMessage(*direct, *reference)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  for (const char* kind : {"register", "peers", "subnet_update"}) {
    compare(std::string(R"({"type":")") + kind + R"(","payload":)" + std::string(payload) + "}");
    compare(std::string(R"({"payload":)") + std::string(payload) + R"(,"type":")" + kind + "\"}");
  }
  return 0;
}
