// The payload rule on a payload held as a generic document, turned into its record without ever
// failing; the reference the agent's direct decoder is compared with. The generic value is walked
// directly; every object is a map, so its members are visited in ascending byte order of their
// names, and a later match overwrites an earlier one, which lets the name that sorts last win among
// case variants of one key. A value of the wrong JSON type leaves its field as it was; null clears
// a list and leaves any other field as it was. Elements that yield nothing usable are left out of
// the lists as the agent leaves them out (no peer without a public key, no route that is not
// active or has no subnets, no string list element that is not a string), with the same counts.
#include "jsonwire_oracle/document_decoder.h"
#include "jsonwire/member_name.h"
#include "jsonwire/whole_number.h"
#include "utf8/utf8.h"

#include <array>

namespace mesh::jsonwire::oracle {
namespace {

using Json = nlohmann::json;

// Strings from the envelope reader are valid UTF-8 already; a value built some other way is
// cleaned the way writing it out and reading it back would.
std::string textOf(const Json& value) {
  const auto& text = value.get_ref<const std::string&>();
  return utf8::isValidUtf8(text) ? text : utf8::toValidUtf8(text);
}

void setString(std::string& field, const Json& value) {
  if (value.is_string()) {
    field = textOf(value);
  }
}

void setBool(bool& field, const Json& value) {
  if (value.is_boolean()) {
    field = value.get<bool>();
  }
}

void setInt(std::int64_t& field, const Json& value) {
  if (value.is_number()) {
    if (const auto whole = wholeNumberInt64(value.get<double>())) {
      field = *whole;
    }
  }
}

// A string list keeps only the elements that are strings.
void setStringList(std::vector<std::string>& field, const Json& value) {
  if (value.is_null()) {
    field.clear();
    return;
  }
  if (!value.is_array()) {
    return;
  }
  std::vector<std::string> list;
  for (const Json& element : value.get_ref<const Json::array_t&>()) {
    if (element.is_string()) {
      list.push_back(textOf(element));
    }
  }
  field = std::move(list);
}

// Calls setField(index of the matched key, value) for each member of `object` that names a key,
// in ascending byte order of the member names.
template <std::size_t N, typename SetField>
void forEachMatchedMember(const Json& object, const std::array<std::string_view, N>& keys,
                          SetField setField) {
  for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
    if (const int field = matchMemberName(name, keys); field >= 0) {
      setField(field, value);
    }
  }
}

// Each record's keys in field order; the enum names the index of each key.
enum PeerField {
  kPeerPublicKey,
  kPeerAllowedIPs,
  kPeerEndpoint,
  kPeerKeepAlive,
  kPeerIsSubnetRouter,
  kPeerSubnets
};
constexpr std::array<std::string_view, 6> kPeerKeys = {"public_key", "allowed_ips",      "endpoint",
                                                       "keep_alive", "is_subnet_router", "subnets"};

// Only an object makes a peer; the caller counts the other elements instead of storing them.
types::Peer decodePeer(const Json& value) {
  types::Peer peer;
  forEachMatchedMember(value, kPeerKeys, [&peer](int field, const Json& member) {
    switch (field) {
      case kPeerPublicKey:
        setString(peer.PublicKey, member);
        break;
      case kPeerAllowedIPs:
        setStringList(peer.AllowedIPs, member);
        break;
      case kPeerEndpoint:
        setString(peer.Endpoint, member);
        break;
      case kPeerKeepAlive:
        setInt(peer.KeepAlive, member);
        break;
      case kPeerIsSubnetRouter:
        setBool(peer.IsSubnetRouter, member);
        break;
      case kPeerSubnets:
        setStringList(peer.Subnets, member);
        break;
    }
  });
  return peer;
}

// What the peer lists of one payload counted: the elements after the last peer that made none,
// and the elements that were not objects in the latest list, which a null clearing that list
// leaves as the count.
struct PeerCounts {
  std::size_t atEnd = 0;
  std::size_t nonObjects = 0;
};

// A peer list: a fresh list from an array, cleared by null; an element that is not an object or has
// no public key makes no peer and costs no record, only a count before the next peer (or at the
// end).
void setPeerList(std::vector<types::Peer>& field, const Json& value, PeerCounts& counts) {
  if (value.is_null()) {
    field.clear();
    counts.atEnd = counts.nonObjects;
    return;
  }
  if (!value.is_array()) {
    return;
  }
  std::vector<types::Peer> list;
  std::size_t pending = 0;
  counts.nonObjects = 0;
  for (const Json& element : value.get_ref<const Json::array_t&>()) {
    if (!element.is_object()) {
      ++pending;
      ++counts.nonObjects;
      continue;
    }
    types::Peer peer = decodePeer(element);
    if (peer.PublicKey.empty()) {
      ++pending;
      continue;
    }
    peer.NonPeersBefore = pending;
    pending = 0;
    list.push_back(std::move(peer));
  }
  counts.atEnd = pending;
  field = std::move(list);
}

enum SubnetRouteField { kRouteNodeID, kRouteNodeName, kRouteSubnets, kRouteActive };
constexpr std::array<std::string_view, 4> kSubnetRouteKeys = {"node_id", "node_name", "subnets",
                                                              "active"};

types::SubnetRoute decodeSubnetRoute(const Json& value);

// A route list keeps the routes that are active and have subnets, and counts every element.
void setRouteList(std::vector<types::SubnetRoute>& field, const Json& value, std::size_t* listed) {
  if (value.is_null()) {
    field.clear();
    if (listed != nullptr) {
      *listed = 0;
    }
    return;
  }
  if (!value.is_array()) {
    return;
  }
  const auto& elements = value.get_ref<const Json::array_t&>();
  std::vector<types::SubnetRoute> list;
  for (const Json& element : elements) {
    types::SubnetRoute route = decodeSubnetRoute(element);
    if (route.Active && !route.Subnets.empty()) {
      list.push_back(std::move(route));
    }
  }
  if (listed != nullptr) {
    *listed = elements.size();
  }
  field = std::move(list);
}

types::SubnetRoute decodeSubnetRoute(const Json& value) {
  types::SubnetRoute route;
  if (!value.is_object()) {
    return route;
  }
  forEachMatchedMember(value, kSubnetRouteKeys, [&route](int field, const Json& member) {
    switch (field) {
      case kRouteNodeID:
        setString(route.NodeID, member);
        break;
      case kRouteNodeName:
        setString(route.NodeName, member);
        break;
      case kRouteSubnets:
        setStringList(route.Subnets, member);
        break;
      case kRouteActive:
        setBool(route.Active, member);
        break;
    }
  });
  return route;
}

enum RegisterResponseField {
  kResponseNodeID,
  kResponseIP,
  kResponseNetwork,
  kResponsePeers,
  kResponseSubnetRoutes
};
constexpr std::array<std::string_view, 5> kRegisterResponseKeys = {"node_id", "ip", "network",
                                                                   "peers", "subnet_routes"};

constexpr std::array<std::string_view, 1> kSubnetUpdateKeys = {"subnet_routes"};

}  // namespace

types::RegisterResponse decodeRegisterResponse(const nlohmann::json& payload,
                                               std::size_t* nonPeersAtEnd) {
  types::RegisterResponse response;
  PeerCounts counts;
  if (nonPeersAtEnd != nullptr) {
    *nonPeersAtEnd = 0;
  }
  if (!payload.is_object()) {
    return response;
  }
  forEachMatchedMember(payload, kRegisterResponseKeys, [&](int field, const Json& member) {
    switch (field) {
      case kResponseNodeID:
        setString(response.NodeID, member);
        break;
      case kResponseIP:
        setString(response.IP, member);
        break;
      case kResponseNetwork:
        setString(response.Network, member);
        break;
      case kResponsePeers:
        setPeerList(response.Peers, member, counts);
        break;
      case kResponseSubnetRoutes:
        setRouteList(response.SubnetRoutes, member, nullptr);
        break;
    }
  });
  if (nonPeersAtEnd != nullptr) {
    *nonPeersAtEnd = counts.atEnd;
  }
  return response;
}

std::vector<types::Peer> decodePeers(const nlohmann::json& payload, std::size_t* nonPeersAtEnd) {
  std::vector<types::Peer> peers;
  PeerCounts counts;
  setPeerList(peers, payload, counts);
  if (nonPeersAtEnd != nullptr) {
    *nonPeersAtEnd = counts.atEnd;
  }
  return peers;
}

types::SubnetUpdateRequest decodeSubnetUpdate(const nlohmann::json& payload) {
  types::SubnetUpdateRequest update;
  if (!payload.is_object()) {
    return update;
  }
  forEachMatchedMember(payload, kSubnetUpdateKeys, [&update](int, const Json& member) {
    setRouteList(update.SubnetRoutes, member, &update.ListedRoutes);
  });
  return update;
}

}  // namespace mesh::jsonwire::oracle
