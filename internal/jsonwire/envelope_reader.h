// The envelope pass on its own, for the tests: what the reader takes as the message's kind and
// as its payload's text, without decoding the payload.
#pragma once

#include "errors/result.h"
#include "types/types.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mesh::jsonwire {

struct EnvelopeText {
  types::MessageType Type;
  std::size_t TypeSize = 0;  // as types::Message::TypeSize
  // The effective payload's text as the parser saw it (strings repaired); nothing when the
  // payload is absent or null.
  std::optional<std::string> Payload;
};

// The same checks and faults as unmarshalMessage.
Result<EnvelopeText> readEnvelopeText(std::string_view bytes);

}  // namespace mesh::jsonwire
