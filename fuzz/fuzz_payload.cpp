// The payload decoders on any JSON value, built by nlohmann's own parser rather than by the
// envelope reader, so that values the reader never builds (integers kept as integers, objects in
// document order) reach them too. Inputs nested deeper than the reader allows are skipped: the
// decoders are not the layer that bounds depth.
#include "jsonwire/jsonwire.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Brackets outside strings, counted roughly; enough to keep the library's recursive
// comparisons and printing away from the stack's end.
constexpr int kMaxDepth = 200;

bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (tooDeep(text)) return 0;
  const nlohmann::json payload =
      nlohmann::json::parse(text, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return 0;
  (void)mesh::jsonwire::decodeRegisterResponse(payload);
  (void)mesh::jsonwire::decodePeers(payload);
  (void)mesh::jsonwire::decodeSubnetUpdate(payload);
  return 0;
}
