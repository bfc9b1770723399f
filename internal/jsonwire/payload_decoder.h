// The payload rule, applied while the parser hands over the payload's values: the payload of
// "register", "peers" or "subnet_update" goes straight into its record, never failing. Members of
// the wrong JSON type leave fields empty, null clears a list and leaves any other field as it
// was, member names are matched with case folding, and among members naming one field the name
// that sorts last in byte order wins (see member_choice.h). Elements that yield nothing usable
// cost no record: an element of a peer list that is not an object or has no public key makes no
// peer and is only counted (before the next peer that it does make, or at the end); an element of
// a route list that is not an object, not active or without subnets makes no route; an element of
// a string list that is not a string makes no string. What a message leaves is then proportional
// to its useful records, whatever else its lists hold.
#pragma once

#include "types/types.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsonwire/member_choice.h"

namespace mesh::jsonwire {

// The kinds whose payload the agent decodes; every other kind keeps nothing of it.
enum class PayloadKind { kNone, kRegister, kPeers, kSubnetUpdate };

PayloadKind payloadKindOf(std::string_view type);

// A handler for nlohmann's SAX parser that takes exactly one JSON value, the payload. It keeps a
// fixed set of open levels (the records nest four deep at most) and only counts the levels of
// anything it skips, so nothing grows with the nesting of the text.
class PayloadDecoder {
 public:
  using Json = nlohmann::json;

  explicit PayloadDecoder(PayloadKind kind) : kind_(kind) {}
  PayloadDecoder(const PayloadDecoder&) = delete;
  PayloadDecoder& operator=(const PayloadDecoder&) = delete;

  PayloadKind kind() const { return kind_; }

  // Moves the record into `message`, which must be fresh; once the whole value was handed over.
  void finish(types::Message& message);

  bool null() { return scalar(Scalar{Scalar::kNull}); }
  bool boolean(bool value) { return scalar(Scalar{Scalar::kBool, value}); }
  // Payload numbers are taken as doubles, whatever their text, like every JSON number.
  bool number_integer(Json::number_integer_t value) { return number(static_cast<double>(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return number(static_cast<double>(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) {
    return number(value);
  }
  bool string(Json::string_t& value) { return scalar(Scalar{Scalar::kString, false, 0, &value}); }
  bool binary(Json::binary_t& /*value*/) { return true; }  // never produced by the text parser
  bool start_object(std::size_t /*elements*/) { return open(true); }
  bool start_array(std::size_t /*elements*/) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name);
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) {
    return false;  // the envelope reader has checked the text; nothing is kept from a bad one
  }

 private:
  struct Scalar {
    enum Kind { kNull, kBool, kNumber, kString, kOther } kind;  // kOther: a container
    bool flag = false;
    double number = 0;
    Json::string_t* text = nullptr;

    // The value when it is of the field's type; any other is of the wrong type and gives none.
    std::optional<std::string> asText() const;
    std::optional<bool> asFlag() const;
    std::optional<std::int64_t> asWholeNumber() const;
    // Null as a list clears it (to `cleared`); every other scalar is of the wrong type for a list.
    template <typename List>
    std::optional<List> asClearedList(List cleared) const {
      return kind == kNull ? std::optional<List>(std::move(cleared)) : std::nullopt;
    }
  };

  // What an open level is being decoded into.
  enum class Level : std::uint8_t {
    kRegister,      // the object of "register"
    kSubnetUpdate,  // the object of "subnet_update"
    kPeer,
    kRoute,
    kPeerList,
    kRouteList,
    kStringList,
  };

  // The name of a member as its field's MemberChoice takes it.
  struct MemberName {
    int field = -1;        // index of the key it names, -1 for none
    bool lasting = false;  // spelled exactly as the key, which then stands for it
    std::string_view key;
    std::string owned;  // the name otherwise

    std::string_view text() const { return lasting ? key : std::string_view(owned); }
    void assign(const MemberName& other);
  };

  struct Open {
    Level level;
    MemberName member;  // for a list: the member of the enclosing object that holds it
  };

  // A list of peers with what it counted; null clears the list but keeps the count of the
  // elements that were not objects in the list it cleared, which still give their lines.
  struct PeerList {
    bool isNull = false;
    std::vector<types::Peer> peers;
    std::size_t nonPeersAtEnd = 0;  // after the last peer
    std::size_t nonObjects = 0;     // in the whole list
  };
  // A list of routes with the count of its elements.
  struct RouteList {
    std::vector<types::SubnetRoute> routes;
    std::size_t listed = 0;
  };

  struct PeerFields {
    MemberChoice<std::string> publicKey;
    MemberChoice<std::vector<std::string>> allowedIPs;
    MemberChoice<std::string> endpoint;
    MemberChoice<std::int64_t> keepAlive;
    MemberChoice<bool> isSubnetRouter;
    MemberChoice<std::vector<std::string>> subnets;
  };
  struct RouteFields {
    MemberChoice<std::string> nodeID;
    MemberChoice<std::string> nodeName;
    MemberChoice<std::vector<std::string>> subnets;
    MemberChoice<bool> active;
  };
  struct RegisterFields {
    MemberChoice<std::string> nodeID;
    MemberChoice<std::string> ip;
    MemberChoice<std::string> network;
    MemberChoice<PeerList> peers;
    MemberChoice<RouteList> subnetRoutes;
  };

  bool number(double value) { return scalar(Scalar{Scalar::kNumber, false, value}); }
  bool scalar(const Scalar& value);
  bool open(bool isObject);
  bool close();

  // A member value that is a scalar, or a container that is not the field's list, handed to the
  // step of the level whose member it is.
  void memberScalar(Level level, const Scalar& value);
  void peerScalar(std::string_view name, bool lasting, const Scalar& value);
  void routeScalar(std::string_view name, bool lasting, const Scalar& value);
  void registerScalar(std::string_view name, bool lasting, const Scalar& value);
  // The list type a member holds when its value is an array, if it takes one.
  std::optional<Level> listLevelOf(Level level, int field) const;
  void deliverList(const Open& list);

  void push(Level level);
  types::Peer takePeer();
  types::SubnetRoute takeRoute();

  PayloadKind kind_;
  bool seenRoot_ = false;
  int skipDepth_ = 0;  // open containers that are parsed but not kept
  std::array<Open, 4> levels_{};
  std::size_t depth_ = 0;
  MemberName pending_;  // the member whose value comes next

  PeerFields peer_;
  RouteFields route_;
  RegisterFields register_;
  MemberChoice<RouteList> updateRoutes_;
  std::vector<types::Peer> peers_;    // the peer list being read
  std::size_t nonPeers_ = 0;          // elements since its last peer that made none
  std::size_t nonObjects_ = 0;        // its elements that are not objects
  RouteList routes_;                  // the route list being read
  std::vector<std::string> strings_;  // the string list being read

  types::Message result_;
};

// The payload pass on its own: decodes `payload`, the text of one JSON value as the envelope
// reader found it, into `message` as `kind`. Text that is not one valid JSON value leaves the
// record empty.
void decodePayload(PayloadKind kind, std::string_view payload, types::Message& message);

}  // namespace mesh::jsonwire
