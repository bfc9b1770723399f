// The envelope and the payload rule put together, the way the agent's dispatch chose a decoder by
// the message's kind before the payload was decoded directly.
#include "jsonwire_oracle/document_decoder.h"

#include <algorithm>

namespace mesh::jsonwire::oracle {

namespace {

// NonPeersBefore is part of the comparison, so two decoders that keep the same peers but leave out
// elements at different places in the list still count as different.
bool samePeer(const types::Peer& a, const types::Peer& b) {
  return a.PublicKey == b.PublicKey && a.AllowedIPs == b.AllowedIPs && a.Endpoint == b.Endpoint &&
         a.KeepAlive == b.KeepAlive && a.IsSubnetRouter == b.IsSubnetRouter &&
         a.Subnets == b.Subnets && a.NonPeersBefore == b.NonPeersBefore;
}

bool sameRoute(const types::SubnetRoute& a, const types::SubnetRoute& b) {
  return a.NodeID == b.NodeID && a.NodeName == b.NodeName && a.Subnets == b.Subnets &&
         a.Active == b.Active;
}

// The order of elements matters. With both end iterators given, std::equal returns false for lists
// of different lengths instead of reading past the shorter one.
template <typename T, typename Same>
bool sameList(const std::vector<T>& a, const std::vector<T>& b, Same same) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

// The same kind, where either may hold only the start of a long kind and its length.
bool sameKind(const types::Message& a, const types::Message& b) {
  // A TypeSize of 0 marks a kind held in full, so two such kinds are compared as plain strings.
  if (a.TypeSize == 0 && b.TypeSize == 0) {
    return a.Type == b.Type;
  }
  const types::Message& whole = a.TypeSize == 0 ? a : b;
  const types::Message& start = a.TypeSize == 0 ? b : a;
  // A full kind "abcdef" matches a start "abc" with TypeSize 6, but not one with TypeSize 7. Two
  // shortened kinds are never the same, since neither can vouch for the rest of the text.
  return whole.TypeSize == 0 && whole.Type.size() == start.TypeSize &&
         std::string_view(whole.Type).starts_with(start.Type);
}

}  // namespace

// The records of every kind are compared, not just those the kind uses, so data left in the wrong
// record shows up as a difference.
bool sameMessage(const types::Message& a, const types::Message& b) {
  return sameKind(a, b) && a.NonPeersAtEnd == b.NonPeersAtEnd &&
         a.Register.NodeID == b.Register.NodeID && a.Register.IP == b.Register.IP &&
         a.Register.Network == b.Register.Network &&
         sameList(a.Register.Peers, b.Register.Peers, samePeer) &&
         sameList(a.Register.SubnetRoutes, b.Register.SubnetRoutes, sameRoute) &&
         sameList(a.Peers, b.Peers, samePeer) &&
         sameList(a.SubnetUpdate.SubnetRoutes, b.SubnetUpdate.SubnetRoutes, sameRoute) &&
         a.SubnetUpdate.ListedRoutes == b.SubnetUpdate.ListedRoutes;
}

Result<types::Message> decodeMessage(std::string_view bytes) {
  Result<DocumentMessage> read = readDocumentMessage(bytes);
  if (!read.ok()) {
    return read.error();
  }
  types::Message message;
  message.Type = read->Type;
  // Any other kind is no error: the message keeps its kind and default records, and the payload is
  // not looked at.
  if (message.Type == types::kTypeRegister) {
    message.Register = decodeRegisterResponse(read->Payload, &message.NonPeersAtEnd);
  } else if (message.Type == types::kTypePeers) {
    message.Peers = decodePeers(read->Payload, &message.NonPeersAtEnd);
  } else if (message.Type == types::kTypeSubnetUpdate) {
    message.SubnetUpdate = decodeSubnetUpdate(read->Payload);
  }
  return message;
}

}  // namespace mesh::jsonwire::oracle
