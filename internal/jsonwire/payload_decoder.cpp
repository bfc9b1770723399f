// The payload rule on the stream of values from the parser. Each open level of the records has a
// fixed place below; a member's value goes into its field's MemberChoice, which settles at the
// end of the object which of the members naming that field decides it.
//
// Longer than our other files on purpose: it is one state machine. The parser's callbacks (key,
// scalar, open, close) and the per-level steps they dispatch to share the level stack and the
// open records, and split across files they would have to expose that state to each other.
#include "jsonwire/payload_decoder.h"
#include "jsonwire/repairing_iterator.h"

#include "jsonwire/member_name.h"
#include "jsonwire/whole_number.h"

#include <span>

namespace mesh::jsonwire {
namespace {

// Each record's keys in field order; the enum names the index of each key.
enum PeerField {
  kPeerPublicKey,
  kPeerAllowedIPs,
  kPeerEndpoint,
  kPeerKeepAlive,
  kPeerIsSubnetRouter,
  kPeerSubnets
};
// The index of a key here must equal its value in PeerField, because key() stores the index and
// the switches in peerScalar() and listLevelOf() read it as the enum. "keep_alive" is entry 3, as
// is kPeerKeepAlive; moving one without the other still compiles but fills the wrong field.
constexpr std::array<std::string_view, 6> kPeerKeys = {"public_key", "allowed_ips",      "endpoint",
                                                       "keep_alive", "is_subnet_router", "subnets"};

// These values overlap with the other enums: 2 is kRouteSubnets here but kPeerEndpoint in a peer.
// A field index therefore means something only together with the level it was matched at.
enum SubnetRouteField { kRouteNodeID, kRouteNodeName, kRouteSubnets, kRouteActive };
constexpr std::array<std::string_view, 4> kSubnetRouteKeys = {"node_id", "node_name", "subnets",
                                                              "active"};

enum RegisterResponseField {
  kResponseNodeID,
  kResponseIP,
  kResponseNetwork,
  kResponsePeers,
  kResponseSubnetRoutes
};
constexpr std::array<std::string_view, 5> kRegisterResponseKeys = {"node_id", "ip", "network",
                                                                   "peers", "subnet_routes"};

// With a single key, a matched field can only be 0, which is why memberScalar() and listLevelOf()
// do not look at the field for this level.
enum SubnetUpdateField { kUpdateSubnetRoutes };
constexpr std::array<std::string_view, 1> kSubnetUpdateKeys = {"subnet_routes"};

// With no winner the field keeps the value it had, so an absent member leaves the default of the
// fresh record. The value is moved out of the choice, so each choice is taken once per object.
template <typename T>
void take(MemberChoice<T>& choice, T& field) {
  if (T* value = choice.winner()) {
    field = std::move(*value);
  }
}

}  // namespace

PayloadKind payloadKindOf(std::string_view type) {
  if (type == types::kTypeRegister) {
    return PayloadKind::kRegister;
  }
  if (type == types::kTypePeers) {
    return PayloadKind::kPeers;
  }
  if (type == types::kTypeSubnetUpdate) {
    return PayloadKind::kSubnetUpdate;
  }
  // open() takes no root of this kind, so the whole payload is parsed and skipped.
  return PayloadKind::kNone;
}

void PayloadDecoder::MemberName::assign(const MemberName& other) {
  field = other.field;
  lasting = other.lasting;
  key = other.key;
  // An exact spelling is read through `key`, so the string copy is spared and `owned` may keep an
  // older name. Read the name through text(), not from `owned`.
  if (!lasting) {
    owned.assign(other.owned);
  }
}

// Moves out of result_, so it is good for one call. Only the payload's own fields of the message
// are written; the rest stay as the caller set them.
void PayloadDecoder::finish(types::Message& message) {
  message.Register = std::move(result_.Register);
  message.Peers = std::move(result_.Peers);
  message.SubnetUpdate = std::move(result_.SubnetUpdate);
  message.NonPeersAtEnd = result_.NonPeersAtEnd;
}

bool PayloadDecoder::key(Json::string_t& name) {
  if (skipDepth_ > 0 || depth_ == 0) {
    return true;
  }
  std::span<const std::string_view> keys;
  // The level on top of the stack is the object whose member this is, so it decides which table
  // the name is matched against.
  switch (levels_[depth_ - 1].level) {
    case Level::kRegister:
      keys = kRegisterResponseKeys;
      break;
    case Level::kSubnetUpdate:
      keys = kSubnetUpdateKeys;
      break;
    case Level::kPeer:
      keys = kPeerKeys;
      break;
    case Level::kRoute:
      keys = kSubnetRouteKeys;
      break;
    default:
      return true;  // lists have no members
  }
  // A name that matches nothing leaves a negative index behind, and memberScalar() and open() test
  // for it to drop the value that follows.
  pending_.field = matchMemberName(name, keys);
  if (pending_.field < 0) {
    return true;
  }
  pending_.key = keys[static_cast<std::size_t>(pending_.field)];  // not negative: checked above
  // An exact match needs no copy, since the view from the constant table outlives the parse. Any
  // other spelling is copied because the string belongs to the parser: "NODE_ID" gives field 0,
  // lasting false and owned "NODE_ID".
  pending_.lasting = name == pending_.key;
  if (!pending_.lasting) {
    pending_.owned.assign(name);
  }
  return true;
}

bool PayloadDecoder::scalar(const Scalar& value) {
  if (skipDepth_ > 0) {
    return true;
  }
  if (depth_ == 0) {
    seenRoot_ = true;  // a scalar payload gives the empty record
    return true;
  }
  switch (const Level level = levels_[depth_ - 1].level) {
    case Level::kStringList:
      // An empty string is still a string and is kept: ["a",null,0,""] gives "a" and "".
      if (value.kind == Scalar::kString) {
        strings_.push_back(*value.text);
      }
      break;
    case Level::kPeerList:
      // The two counts part ways later. nonPeers_ starts again at each peer that is made, while
      // nonObjects_ runs through the whole list, for the case where a null clears that list.
      ++nonPeers_;
      ++nonObjects_;
      break;
    case Level::kRouteList:
      ++routes_.listed;
      break;
    default:
      memberScalar(level, value);
  }
  return true;
}

// Null gives no value here, just as a wrong type does, so it cannot clear a text field. The text
// is copied, not moved, as the scalar is only read.
std::optional<std::string> PayloadDecoder::Scalar::asText() const {
  if (kind == kString) {
    return *text;
  }
  return std::nullopt;
}

std::optional<bool> PayloadDecoder::Scalar::asFlag() const {
  if (kind == kBool) {
    return flag;
  }
  return std::nullopt;
}

std::optional<std::int64_t> PayloadDecoder::Scalar::asWholeNumber() const {
  if (kind == kNumber) {
    return wholeNumberInt64(number);
  }
  return std::nullopt;
}

// Also called by open() with kOther for a container the field cannot hold. Every conversion of
// Scalar gives nothing for that kind, so the field sees a value of the wrong type. `name` is a
// view into pending_, which the steps below must not change while they use it.
void PayloadDecoder::memberScalar(Level level, const Scalar& value) {
  if (pending_.field < 0) {
    return;
  }
  const std::string_view name = pending_.text();
  const bool lasting = pending_.lasting;
  switch (level) {
    case Level::kPeer:
      peerScalar(name, lasting, value);
      break;
    case Level::kRoute:
      routeScalar(name, lasting, value);
      break;
    case Level::kRegister:
      registerScalar(name, lasting, value);
      break;
    case Level::kSubnetUpdate:
      // Null as a route list clears it, and it then lists nothing.
      updateRoutes_.add(name, lasting, value.asClearedList(RouteList{.routes = {}, .listed = 0}));
      break;
    default:
      break;
  }
}

void PayloadDecoder::peerScalar(std::string_view name, bool lasting, const Scalar& value) {
  using Strings = std::vector<std::string>;
  switch (pending_.field) {
    case kPeerPublicKey:
      peer_.publicKey.add(name, lasting, value.asText());
      break;
    case kPeerAllowedIPs:
      // Null gives an empty list that takes part in the choice, while any other scalar gives no
      // value at all. After "ALLOWED_IPS":["a"], a null "allowed_ips" empties the list, but a {}
      // there leaves "a".
      peer_.allowedIPs.add(name, lasting, value.asClearedList(Strings{}));
      break;
    case kPeerEndpoint:
      peer_.endpoint.add(name, lasting, value.asText());
      break;
    case kPeerKeepAlive:
      peer_.keepAlive.add(name, lasting, value.asWholeNumber());
      break;
    case kPeerIsSubnetRouter:
      peer_.isSubnetRouter.add(name, lasting, value.asFlag());
      break;
    case kPeerSubnets:
      peer_.subnets.add(name, lasting, value.asClearedList(Strings{}));
      break;
  }
}

void PayloadDecoder::routeScalar(std::string_view name, bool lasting, const Scalar& value) {
  switch (pending_.field) {
    case kRouteNodeID:
      route_.nodeID.add(name, lasting, value.asText());
      break;
    case kRouteNodeName:
      route_.nodeName.add(name, lasting, value.asText());
      break;
    case kRouteSubnets:
      route_.subnets.add(name, lasting, value.asClearedList(std::vector<std::string>{}));
      break;
    case kRouteActive:
      route_.active.add(name, lasting, value.asFlag());
      break;
  }
}

void PayloadDecoder::registerScalar(std::string_view name, bool lasting, const Scalar& value) {
  switch (pending_.field) {
    case kResponseNodeID:
      register_.nodeID.add(name, lasting, value.asText());
      break;
    case kResponseIP:
      register_.ip.add(name, lasting, value.asText());
      break;
    case kResponseNetwork:
      register_.network.add(name, lasting, value.asText());
      break;
    case kResponsePeers:
      // isNull tells a cleared list from an empty array, which close() must treat differently: []
      // brings its own count of zero, while null falls back on the count of the list it cleared.
      register_.peers.add(name, lasting,
                          value.asClearedList(PeerList{
                              .isNull = true, .peers = {}, .nonPeersAtEnd = 0, .nonObjects = 0}));
      break;
    case kResponseSubnetRoutes:
      // Null as a route list clears it, and it then lists nothing.
      register_.subnetRoutes.add(name, lasting,
                                 value.asClearedList(RouteList{.routes = {}, .listed = 0}));
      break;
  }
}

// No result means the field takes no list, and open() then treats an array there as a value of the
// wrong type, such as "ip":["1"].
std::optional<PayloadDecoder::Level> PayloadDecoder::listLevelOf(Level level, int field) const {
  switch (level) {
    case Level::kPeer:
      if (field == kPeerAllowedIPs || field == kPeerSubnets) {
        return Level::kStringList;
      }
      break;
    case Level::kRoute:
      if (field == kRouteSubnets) {
        return Level::kStringList;
      }
      break;
    case Level::kRegister:
      if (field == kResponsePeers) {
        return Level::kPeerList;
      }
      if (field == kResponseSubnetRoutes) {
        return Level::kRouteList;
      }
      break;
    case Level::kSubnetUpdate:
      return Level::kRouteList;
    default:
      break;
  }
  return std::nullopt;
}

void PayloadDecoder::push(Level level) {
  // There is no bounds check: levels_ has four entries, and the deepest path, register object,
  // peer list, peer, string list, uses exactly four. A record that nests deeper needs a larger
  // array.
  Open& opened = levels_[depth_++];
  opened.level = level;
  // The working fields are shared by all objects of a level, so they are emptied here. Otherwise a
  // peer without an endpoint could get the one of the peer before it. One set per level is enough,
  // since no level is open twice at the same time.
  switch (level) {
    case Level::kRegister:
      register_.nodeID.reset();
      register_.ip.reset();
      register_.network.reset();
      register_.peers.reset();
      register_.subnetRoutes.reset();
      break;
    case Level::kSubnetUpdate:
      updateRoutes_.reset();
      break;
    case Level::kPeer:
      peer_.publicKey.reset();
      peer_.allowedIPs.reset();
      peer_.endpoint.reset();
      peer_.keepAlive.reset();
      peer_.isSubnetRouter.reset();
      peer_.subnets.reset();
      break;
    case Level::kRoute:
      route_.nodeID.reset();
      route_.nodeName.reset();
      route_.subnets.reset();
      route_.active.reset();
      break;
    case Level::kPeerList:
      peers_.clear();
      nonPeers_ = 0;
      nonObjects_ = 0;
      break;
    case Level::kRouteList:
      routes_.routes.clear();
      routes_.listed = 0;
      break;
    case Level::kStringList:
      strings_.clear();
      break;
  }
  const bool isList =
      level == Level::kPeerList || level == Level::kRouteList || level == Level::kStringList;
  // The copy must be made before the elements are read, because the keys of the peers or routes
  // inside overwrite pending_. A peer list at the root has no enclosing member, hence the depth
  // test.
  if (isList && depth_ > 1) {
    opened.member.assign(pending_);  // the member of the enclosing object that holds the list
  }
}

bool PayloadDecoder::open(bool isObject) {
  if (skipDepth_ > 0) {
    ++skipDepth_;
    return true;
  }
  if (depth_ == 0) {
    // Besides the right shape for the kind, this asks that no root value came before, so a second
    // one could not overwrite the record.
    const bool taken = !seenRoot_ && ((kind_ == PayloadKind::kRegister && isObject) ||
                                      (kind_ == PayloadKind::kSubnetUpdate && isObject) ||
                                      (kind_ == PayloadKind::kPeers && !isObject));
    seenRoot_ = true;
    if (!taken) {
      skipDepth_ = 1;  // the payload of the wrong shape gives the empty record
    } else if (kind_ == PayloadKind::kRegister) {
      push(Level::kRegister);
    } else if (kind_ == PayloadKind::kSubnetUpdate) {
      push(Level::kSubnetUpdate);
    } else {
      push(Level::kPeerList);
    }
    return true;
  }
  // The records nest four levels deep at most; a fifth is never opened.
  switch (const Level level = levels_[depth_ - 1].level) {
    case Level::kStringList:
      skipDepth_ = 1;  // not a string: no element
      break;
    case Level::kPeerList:
      // An object is not counted yet: whether it makes a peer is known when it closes, and close()
      // then counts it or stores it.
      if (isObject) {
        push(Level::kPeer);
      } else {
        ++nonPeers_;
        ++nonObjects_;
        skipDepth_ = 1;
      }
      break;
    case Level::kRouteList:
      // The object branch leaves the counting to close(), so each element adds exactly one to
      // `listed`.
      if (isObject) {
        push(Level::kRoute);
      } else {
        ++routes_.listed;
        skipDepth_ = 1;
      }
      break;
    default:
      if (pending_.field >= 0) {
        // The break leaves the switch before skipDepth_ is set below; without it the elements of
        // the list just opened would be skipped.
        if (const auto list = listLevelOf(level, pending_.field); list && !isObject) {
          push(*list);
          break;
        }
        memberScalar(level, Scalar{Scalar::kOther});
      }
      skipDepth_ = 1;
  }
  return true;
}

bool PayloadDecoder::close() {
  // Undoes one open() of a skipped container. For {"x":[]} as the value of "subnets" the depth
  // goes 1, 2, 1, 0, and the next close belongs to the peer again.
  if (skipDepth_ > 0) {
    --skipDepth_;
    return true;
  }
  if (depth_ == 0) {
    return true;
  }
  // The level is popped first, so depth_ now tells what encloses it. The reference stays good
  // because the entry is not overwritten until the next push().
  const Open& done = levels_[--depth_];
  switch (done.level) {
    case Level::kRegister: {
      types::RegisterResponse& response = result_.Register;
      take(register_.nodeID, response.NodeID);
      take(register_.ip, response.IP);
      take(register_.network, response.Network);
      // With {"PEERS":[0,{}],"peers":null} the null wins. The cleared list had counted two
      // elements without a peer, but only the 0 was not an object, so NonPeersAtEnd becomes 1.
      if (PeerList* list = register_.peers.winner(); list != nullptr && !list->isNull) {
        response.Peers = std::move(list->peers);
        result_.NonPeersAtEnd = list->nonPeersAtEnd;
      } else if (const PeerList* cleared =
                     register_.peers.last([](const PeerList& l) { return !l.isNull; })) {
        // Cleared by a null: the elements that were not objects still count.
        result_.NonPeersAtEnd = cleared->nonObjects;
      }
      if (RouteList* list = register_.subnetRoutes.winner()) {
        response.SubnetRoutes = std::move(list->routes);
      }
      break;
    }
    case Level::kSubnetUpdate:
      if (RouteList* list = updateRoutes_.winner()) {
        result_.SubnetUpdate.SubnetRoutes = std::move(list->routes);
        result_.SubnetUpdate.ListedRoutes = list->listed;
      }
      break;
    case Level::kPeer:
      // For [0,{},{"public_key":"a"}] the count is 2 when "a" closes. It goes into that peer's
      // NonPeersBefore and starts again from 0, so what is left at the end of the list came after
      // the last peer.
      if (types::Peer peer = takePeer(); peer.PublicKey.empty()) {
        ++nonPeers_;  // without a key it gives one line and changes nothing
      } else {
        peer.NonPeersBefore = nonPeers_;
        nonPeers_ = 0;
        peers_.push_back(std::move(peer));
      }
      break;
    case Level::kRoute:
      // Counted before the test below, so inactive routes and those without subnets are listed
      // too.
      ++routes_.listed;
      // Only an active route with subnets is ever routed.
      if (types::SubnetRoute route = takeRoute(); route.Active && !route.Subnets.empty()) {
        routes_.routes.push_back(std::move(route));
      }
      break;
    case Level::kPeerList:
      // At the root the list is the whole "peers" payload and goes straight to the result. Inside
      // a register object it must first compete with other members that name the same field.
      if (depth_ == 0) {
        result_.Peers = std::move(peers_);
        result_.NonPeersAtEnd = nonPeers_;
      } else {
        deliverList(done);
      }
      break;
    case Level::kRouteList:
    case Level::kStringList:
      deliverList(done);
      break;
  }
  return true;
}

void PayloadDecoder::deliverList(const Open& list) {
  const std::string_view name = list.member.text();
  const bool lasting = list.member.lasting;
  // Needs the list already popped, as close() does, and an object around it; a list at the root
  // must not come here.
  const Level parent = levels_[depth_ - 1].level;
  switch (list.level) {
    case Level::kStringList: {
      std::optional<std::vector<std::string>> value(std::move(strings_));
      // A moved-from vector has no specified content, so it is emptied explicitly before it is
      // used again.
      strings_.clear();
      if (parent == Level::kRoute) {
        route_.subnets.add(name, lasting, std::move(value));
      } else if (list.member.field == kPeerAllowedIPs) {
        // A route has one string list, but a peer has two, so here the field index saved with the
        // list decides.
        peer_.allowedIPs.add(name, lasting, std::move(value));
      } else {
        peer_.subnets.add(name, lasting, std::move(value));
      }
      break;
    }
    case Level::kPeerList:
      register_.peers.add(name, lasting,
                          PeerList{.isNull = false,
                                   .peers = std::move(peers_),
                                   .nonPeersAtEnd = nonPeers_,
                                   .nonObjects = nonObjects_});
      peers_.clear();
      break;
    case Level::kRouteList: {
      std::optional<RouteList> value(std::move(routes_));
      routes_.routes.clear();
      // Moving the struct only copies this number, so it has to be set back by hand.
      routes_.listed = 0;
      (parent == Level::kRegister ? register_.subnetRoutes : updateRoutes_)
          .add(name, lasting, std::move(value));
      break;
    }
    default:
      break;
  }
}

void decodePayload(PayloadKind kind, std::string_view payload, types::Message& message) {
  PayloadDecoder decoder(kind);
  // Both iterators point to this one walk, so it must live until the parse is over.
  RepairingWalk walk{.text = payload};
  // On a parse error sax_parse returns false and finish() is not called, so a record read halfway
  // never reaches the message.
  if (nlohmann::json::sax_parse(RepairingIterator(&walk, 0),
                                RepairingIterator(&walk, payload.size()), &decoder)) {
    decoder.finish(message);
  }
}

// Leaves NonPeersBefore alone; close() sets it once it knows that the peer is kept.
types::Peer PayloadDecoder::takePeer() {
  types::Peer peer;
  take(peer_.publicKey, peer.PublicKey);
  take(peer_.allowedIPs, peer.AllowedIPs);
  take(peer_.endpoint, peer.Endpoint);
  take(peer_.keepAlive, peer.KeepAlive);
  take(peer_.isSubnetRouter, peer.IsSubnetRouter);
  take(peer_.subnets, peer.Subnets);
  return peer;
}

types::SubnetRoute PayloadDecoder::takeRoute() {
  types::SubnetRoute route;
  take(route_.nodeID, route.NodeID);
  take(route_.nodeName, route.NodeName);
  take(route_.subnets, route.Subnets);
  take(route_.active, route.Active);
  return route;
}

}  // namespace mesh::jsonwire
