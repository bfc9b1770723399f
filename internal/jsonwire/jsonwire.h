// Reading and writing the control messages as JSON. The writer produces the exact bytes the
// controller expects; the envelope reader and the payload decoders never throw and never recurse
// without bound, whatever the bytes.
#pragma once

#include "errors/result.h"
#include "types/types.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::jsonwire {

// {"type":"register","payload":{...}} and {"type":"update","payload":{...}}, compact, in field
// order, omit-empty fields left out.
std::string marshalRegister(const types::RegisterRequest& request);
std::string marshalUpdate(const types::UpdateRequest& request);

// Decodes one received message into a fresh envelope; a fault carries the decoder's description.
Result<types::Message> unmarshalMessage(std::string_view bytes);

// The payload rule: never fails; members of the wrong JSON type leave fields empty. An element of
// a peer list that is not an object makes no peer: it is counted in `nonObjectPeers` (when given)
// instead of costing a record.
types::RegisterResponse decodeRegisterResponse(const nlohmann::json& payload,
                                               std::size_t* nonObjectPeers = nullptr);
std::vector<types::Peer> decodePeers(const nlohmann::json& payload,
                                     std::size_t* nonObjectPeers = nullptr);
types::SubnetUpdateRequest decodeSubnetUpdate(const nlohmann::json& payload);

}  // namespace mesh::jsonwire
