// Reading and writing the control messages as JSON. The writer produces the exact bytes the
// controller expects; the envelope reader and the payload decoders never throw and never recurse
// without bound, whatever the bytes.
#pragma once

#include "errors/result.h"
#include "types/types.h"

#include <string>
#include <string_view>

namespace mesh::jsonwire {

// {"type":"register","payload":{...}} and {"type":"update","payload":{...}}, compact, in field
// order, omit-empty fields left out.
std::string marshalRegister(const types::RegisterRequest& request);
std::string marshalUpdate(const types::UpdateRequest& request);

// Decodes one received message: its kind, and for "register", "peers" and "subnet_update" the
// payload straight into that kind's record (other kinds keep nothing of their payload). A fault
// carries the decoder's description and comes only from the envelope: a text that is not JSON,
// nesting deeper than 10 000 levels, or a message or "type" of the wrong JSON type.
//
// Member names match their keys with case folding; of repeated envelope members the later wins.
// The payload never fails: members of the wrong JSON type leave fields empty, null clears a list,
// and among members naming one field the name that sorts last in byte order wins. Elements that
// yield nothing usable cost no record (see payload_decoder.h): an element of a peer list that
// makes no peer is counted in the next peer's `NonPeersBefore` or in `NonPeersAtEnd`. Invalid
// UTF-8 in strings reads as U+FFFD.
Result<types::Message> unmarshalMessage(std::string_view bytes);

}  // namespace mesh::jsonwire
