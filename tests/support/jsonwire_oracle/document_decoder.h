// The decoding the agent did before it decoded payloads directly: the envelope reader builds the
// payload as a generic nlohmann document (objects as maps ordered by member name, numbers as
// doubles), and the payload rule then walks the document. Test-only: the unit tests and the fuzz
// targets compare the agent's direct decoder with it, so that both keep one rule.
#pragma once

#include "errors/result.h"
#include "types/types.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::jsonwire::oracle {

// The envelope with its payload held generically; null as payload means absent.
struct DocumentMessage {
  types::MessageType Type;
  nlohmann::json Payload;
};

// The same checks, faults and descriptions as the agent's reader.
Result<DocumentMessage> readDocumentMessage(std::string_view bytes);

// `nonPeersAtEnd` receives the message's NonPeersAtEnd.
types::RegisterResponse decodeRegisterResponse(const nlohmann::json& payload,
                                               std::size_t* nonPeersAtEnd = nullptr);
std::vector<types::Peer> decodePeers(const nlohmann::json& payload,
                                     std::size_t* nonPeersAtEnd = nullptr);
types::SubnetUpdateRequest decodeSubnetUpdate(const nlohmann::json& payload);

// The whole message the old way: the record of the kind the "type" names, as the agent holds it.
Result<types::Message> decodeMessage(std::string_view bytes);

// True when two decoded messages hold the same kind and records, field by field, the counts of
// the elements left out included.
bool sameMessage(const types::Message& a, const types::Message& b);

}  // namespace mesh::jsonwire::oracle
