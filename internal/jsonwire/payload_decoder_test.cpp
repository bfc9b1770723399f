/*
 * Checks the decoding of "register", "peers" and "subnet_update" payloads through the public
 * unmarshalMessage(), not by driving the decoder itself. Each payload is given as JSON text,
 * wrapped into a message by decodedAs(), and decoded a second time by the reference decoder, so a
 * case fails if the two disagree even when it does not look at the field in question. The small
 * decode helpers then hand out the one record a test is about. Records are compared through their
 * show() text, so a field missing from show() is not compared there.
 */
#include "jsonwire/jsonwire.h"
#include "jsonwire_oracle/document_decoder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace mesh::jsonwire {
namespace {

using Strings = std::vector<std::string>;

// Records have no comparison of their own; their text form makes failures readable.
std::string show(const types::Peer& p) {
  // The {:?} form quotes and escapes strings, so an empty one and odd bytes can be seen in a
  // failure. A field added to the peer must be added here too, or differences in it pass
  // unnoticed.
  return fmt::format(
      "{{before={} key={:?} ips={} endpoint={:?} keepalive={} router={} subnets={}}}",
      p.NonPeersBefore, p.PublicKey, p.AllowedIPs, p.Endpoint, p.KeepAlive, p.IsSubnetRouter,
      p.Subnets);
}
// An empty list gives an empty text, so comparing with show() of an empty vector also proves that
// no peer was made.
std::string show(const std::vector<types::Peer>& peers) {
  std::string out;
  for (const auto& p : peers) {
    out += show(p);
  }
  return out;
}
std::string show(const types::SubnetRoute& r) {
  return fmt::format("{{id={:?} name={:?} subnets={} active={}}}", r.NodeID, r.NodeName, r.Subnets,
                     r.Active);
}
std::string show(const std::vector<types::SubnetRoute>& routes) {
  std::string out;
  for (const auto& r : routes) {
    out += show(r);
  }
  return out;
}
// Uses the list overloads above, which must stay declared before it. The counts of elements
// without a peer are not part of this record and are compared separately.
std::string show(const types::RegisterResponse& r) {
  return fmt::format("{{id={:?} ip={:?} network={:?} peers={} routes={}}}", r.NodeID, r.IP,
                     r.Network, show(r.Peers), show(r.SubnetRoutes));
}

// The payload decoded as the agent decodes it: inside a message of its kind. Every case is also
// decoded through a generic document, the way the agent used to, and the two must agree.
types::Message decodedAs(std::string_view kind, const std::string& payloadText) {
  // The payload is pasted in as it is, which lets cases use invalid UTF-8 or any spelling of a
  // number. For "peers" and [] the text is {"type":"peers","payload":[]}.
  const std::string text = fmt::format(R"({{"type":"{}","payload":{}}})", kind, payloadText);
  Result<types::Message> message = unmarshalMessage(text);
  EXPECT_TRUE(message.ok()) << message.error().message();
  // EXPECT_TRUE records the failure but goes on, so without this return the code below would read
  // a message that is not there.
  if (!message.ok()) {
    return {};
  }
  Result<types::Message> reference = oracle::decodeMessage(text);
  EXPECT_TRUE(reference.ok());
  if (reference.ok()) {
    // The comparisons cover all three records whatever the kind is, so a value that lands in the
    // record of another kind shows up as well. The payload text is added to tell the cases of a
    // table apart.
    EXPECT_EQ(show(message->Peers), show(reference->Peers)) << payloadText;
    EXPECT_EQ(message->NonPeersAtEnd, reference->NonPeersAtEnd) << payloadText;
    EXPECT_EQ(show(message->Register), show(reference->Register)) << payloadText;
    EXPECT_EQ(show(message->SubnetUpdate.SubnetRoutes), show(reference->SubnetUpdate.SubnetRoutes))
        << payloadText;
    EXPECT_EQ(message->SubnetUpdate.ListedRoutes, reference->SubnetUpdate.ListedRoutes)
        << payloadText;
  }
  // The result object is not itself a Message, so without the move the return would copy the
  // message.
  return std::move(*message);
}

// The count is handed out through the pointer only when a test asks for it; decodedAs() has
// compared it with the reference either way.
std::vector<types::Peer> decodePeers(const std::string& payloadText,
                                     std::size_t* nonPeersAtEnd = nullptr) {
  types::Message message = decodedAs(types::kTypePeers, payloadText);
  if (nonPeersAtEnd != nullptr) {
    *nonPeersAtEnd = message.NonPeersAtEnd;
  }
  return std::move(message.Peers);
}

types::RegisterResponse decodeRegisterResponse(const std::string& payloadText,
                                               std::size_t* nonPeersAtEnd = nullptr) {
  types::Message message = decodedAs(types::kTypeRegister, payloadText);
  if (nonPeersAtEnd != nullptr) {
    *nonPeersAtEnd = message.NonPeersAtEnd;
  }
  return std::move(message.Register);
}

types::SubnetUpdateRequest decodeSubnetUpdate(const std::string& payloadText) {
  // The message is a temporary, so its record is moved into the return value and not returned by
  // reference.
  return std::move(decodedAs(types::kTypeSubnetUpdate, payloadText).SubnetUpdate);
}

// The tables give each payload as its text.
const std::string& payloadOf(const std::string& payloadText) { return payloadText; }

// The defaults are what a peer has when its members are absent, so a case names just what it
// expects to be set. The values fill types::Peer by position and must follow the order of its
// members.
types::Peer peer(std::string key, Strings ips, std::string endpoint = "",
                 std::int64_t keepAlive = 0, bool router = false, Strings subnets = {},
                 std::size_t nonPeersBefore = 0) {
  return types::Peer{std::move(key), std::move(ips),     std::move(endpoint), keepAlive,
                     router,         std::move(subnets), nonPeersBefore};
}

struct PeersCase {
  std::string name;
  std::string payload;
  std::vector<types::Peer> peers;
  // Left out by the cases whose list does not end in elements without a peer.
  std::size_t nonPeersAtEnd = 0;
};

class PeersPayloads : public testing::TestWithParam<PeersCase> {};

TEST_P(PeersPayloads, DecodeToPeerList) {
  // Starts from a number that no case expects, so a count that was never written cannot pass for a
  // correct one.
  std::size_t nonPeersAtEnd = 99;
  EXPECT_EQ(show(decodePeers(payloadOf(GetParam().payload), &nonPeersAtEnd)),
            show(GetParam().peers));
  EXPECT_EQ(nonPeersAtEnd, GetParam().nonPeersAtEnd);
}

// The decoder asks only that a key is not empty, so the length is there for a realistic message;
// other cases make do with "k".
const std::string kKey = std::string(64, 'b');

// In the case with elements before the next peer, 0, {} and the object without a key give 3 before
// "a", the empty key gives 1 before "b", nothing stands before "c", and [] with the null key gives
// 2 at the end. In the two cases with an earlier ALLOWED_IPS, null clears the list but {} does
// not. Case names become part of the test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Payload, PeersPayloads,
    testing::Values(
        PeersCase{
            "wire_example",
            R"([{"public_key":")" + kKey +
                R"(","allowed_ips":["10.0.0.2/32"],"endpoint":"203.0.113.7:51820","keep_alive":25,"is_subnet_router":false}])",
            {peer(kKey, {"10.0.0.2/32"}, "203.0.113.7:51820", 25)}},
        PeersCase{"wrong_element_type_and_string_keep_alive",
                  R"([{"public_key":"k","allowed_ips":["10.0.0.2/32",7],"keep_alive":"25"}])",
                  {peer("k", {"10.0.0.2/32"})}},
        PeersCase{"null_and_object_list_elements_make_no_string",
                  R"([{"public_key":"k","allowed_ips":["a",null,{},[],0,""]}])",
                  {peer("k", {"a", ""})}},
        PeersCase{
            "wrong_type_peer_elements_are_counted_not_stored", R"([null,7,[],"x",{}])", {}, 5},
        PeersCase{
            "elements_without_a_key_are_counted_before_the_next_peer",
            R"([0,{},{"allowed_ips":["10.0.0.1/32"]},{"public_key":"a"},{"public_key":""},)"
            R"({"public_key":"b"},{"public_key":"c"},[],{"PUBLIC_KEY":null}])",
            {peer("a", {}, "", 0, false, {}, 3), peer("b", {}, "", 0, false, {}, 1), peer("c", {})},
            2},
        PeersCase{"empty_array", "[]", {}}, PeersCase{"null_payload", "null", {}},
        PeersCase{"object_payload", R"({"public_key":"k"})", {}},
        PeersCase{"string_payload", R"("peers")", {}},
        PeersCase{
            "wrong_scalar_types_leave_fields_empty",
            R"([{"public_key":5},)"
            R"({"public_key":"k","endpoint":["h:1"],"is_subnet_router":"true","subnets":{}}])",
            {peer("k", {}, "", 0, false, {}, 1)}},
        PeersCase{"router_flag_and_subnets",
                  R"([{"public_key":"k","is_subnet_router":true,"subnets":["192.168.1.0/24"]}])",
                  {peer("k", {}, "", 0, true, {"192.168.1.0/24"})}},
        PeersCase{"member_names_without_case",
                  R"([{"PUBLIC_KEY":"k","Allowed_IPs":["x"],"EndPoint":"e:1","Keep_Alive":3}])",
                  {peer("k", {"x"}, "e:1", 3)}},
        PeersCase{"kelvin_sign_and_long_s",
                  "[{\"public_\xE2\x84\xAA"
                  "ey\":\"k\",\"\xC5\xBF"
                  "ubnets\":[\"s\"]}]",
                  {peer("k", {}, "", 0, false, {"s"})}},
        PeersCase{"all_lowercase_key_wins",
                  R"([{"public_key":"low","PUBLIC_KEY":"up"}])",
                  {peer("low", {})}},
        PeersCase{"null_keeps_earlier_case_variant",
                  R"([{"PUBLIC_KEY":"up","public_key":null}])",
                  {peer("up", {})}},
        PeersCase{"null_clears_earlier_list",
                  R"([{"public_key":"k","ALLOWED_IPS":["a"],"allowed_ips":null}])",
                  {peer("k", {})}},
        PeersCase{"wrong_type_keeps_earlier_list",
                  R"([{"public_key":"k","ALLOWED_IPS":["a"],"allowed_ips":{}}])",
                  {peer("k", {"a"})}},
        PeersCase{"invalid_keep_alive_keeps_earlier",
                  R"([{"public_key":"k","KEEP_ALIVE":5,"keep_alive":25.5}])",
                  {peer("k", {}, "", 5)}},
        PeersCase{"invalid_utf8_in_strings",
                  "[{\"public_key\":\"k\xFF\"}]",
                  {peer("k\xEF\xBF\xBD", {})}}),
    [](const testing::TestParamInfo<PeersCase>& info) { return info.param.name; });

struct KeepAliveCase {
  std::string name;
  std::string text;
  // 0 is expected both for a real zero and for a value that was refused, since a refused value
  // leaves the field at its default.
  std::int64_t keepAlive;
};

class KeepAliveValues : public testing::TestWithParam<KeepAliveCase> {};

TEST_P(KeepAliveValues, TakeOnlyWholeNumbersInRange) {
  const auto peers =
      decodePeers(payloadOf(R"([{"public_key":"k","keep_alive":)" + GetParam().text + "}]"));
  // Stops the test here, because the next line would read past the end of an empty list.
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].KeepAlive, GetParam().keepAlive);
}

// Numbers go through double first: 9007199254740993 is 2^53 + 1, which a double cannot hold, and
// becomes 9007199254740992. From there the expected value follows the shortest decimal text of the
// double, so 2^62 gives 4611686018427388000 and not 4611686018427387904. By the same rule -2^63
// reads as -9223372036854776000, which is below the int64 range, and is refused although the
// number itself would fit.
INSTANTIATE_TEST_SUITE_P(
    Payload, KeepAliveValues,
    testing::Values(
        KeepAliveCase{"integer", "25", 25}, KeepAliveCase{"point_zero", "25.0", 25},
        KeepAliveCase{"exponent", "2.5e1", 25}, KeepAliveCase{"negative", "-5", -5},
        KeepAliveCase{"zero", "0", 0}, KeepAliveCase{"negative_zero", "-0.0", 0},
        KeepAliveCase{"fraction", "25.5", 0}, KeepAliveCase{"tiny", "1e-7", 0},
        KeepAliveCase{"exponent_notation_from_1e21", "1e21", 0}, KeepAliveCase{"bool", "true", 0},
        KeepAliveCase{"string", R"("25")", 0}, KeepAliveCase{"null", "null", 0},
        KeepAliveCase{"object", "{}", 0}, KeepAliveCase{"plain_but_beyond_int64", "1e20", 0},
        KeepAliveCase{"one_below_two_to_53", "9007199254740991", 9007199254740991},
        KeepAliveCase{"rounded_to_two_to_53", "9007199254740993", 9007199254740992},
        KeepAliveCase{"shortest_text_of_two_to_62", "4611686018427387904", 4611686018427388000},
        KeepAliveCase{"largest_double_below_two_to_63", "9223372036854774784", 9223372036854775000},
        KeepAliveCase{"two_to_63_is_out_of_range", "9.223372036854775807e18", 0},
        KeepAliveCase{"int64_max_text_is_out_of_range", "9223372036854775807", 0},
        KeepAliveCase{"minus_two_to_63_prints_out_of_range", "-9223372036854775808", 0},
        KeepAliveCase{"large_negative", "-4611686018427387904", -4611686018427388000}),
    [](const testing::TestParamInfo<KeepAliveCase>& info) { return info.param.name; });

TEST(DecodeRegisterResponse, WireExample) {
  const auto response = decodeRegisterResponse(payloadOf(
      R"({"node_id":"node-3","ip":"10.0.0.3","network":"10.0.0.0/24","peers":[{"public_key":")" +
      kKey +
      R"(","allowed_ips":["10.0.0.2/32"],"endpoint":"203.0.113.7:51820","keep_alive":25,"is_subnet_router":true,"subnets":["192.168.1.0/24"]}],"subnet_routes":[{"node_id":"node-2","node_name":"gw-1","subnets":["192.168.1.0/24"],"active":true}]})"));
  EXPECT_EQ(response.NodeID, "node-3");
  EXPECT_EQ(response.IP, "10.0.0.3");
  EXPECT_EQ(response.Network, "10.0.0.0/24");
  // The text form includes NonPeersBefore, so this also checks that nothing was counted ahead of
  // the peer.
  EXPECT_EQ(show(response.Peers), show(std::vector{peer(kKey, {"10.0.0.2/32"}, "203.0.113.7:51820",
                                                        25, true, {"192.168.1.0/24"})}));
  EXPECT_EQ(show(response.SubnetRoutes),
            show(std::vector{types::SubnetRoute{"node-2", "gw-1", {"192.168.1.0/24"}, true}}));
}

// A member of the wrong type costs only its own field. The {} in the list has no key, so it makes
// no peer and is counted once at the end.
TEST(DecodeRegisterResponse, NumericNodeIdLeavesItEmptyAndKeepsTheRest) {
  std::size_t nonPeersAtEnd = 0;
  const auto response = decodeRegisterResponse(
      payloadOf(R"({"node_id":3,"ip":"10.0.0.3","peers":[{}]})"), &nonPeersAtEnd);
  EXPECT_EQ(response.NodeID, "");
  EXPECT_EQ(response.IP, "10.0.0.3");
  EXPECT_EQ(response.Peers.size(), 0u);
  EXPECT_EQ(nonPeersAtEnd, 1u);
}

// The 0 is counted before the peer, "x" and null after it, which gives 1 and 2. "node_id" follows
// the list on purpose of the check below: it is read only if closing the list leads back to the
// register object.
TEST(DecodeRegisterResponse, PeerElementsThatAreNotObjectsAreCountedNotStored) {
  std::size_t nonPeersAtEnd = 0;
  const auto response = decodeRegisterResponse(
      payloadOf(R"({"peers":[0,{"public_key":"k"},"x",null],"node_id":"n"})"), &nonPeersAtEnd);
  EXPECT_EQ(show(response.Peers), show(std::vector{peer("k", {}, "", 0, false, {}, 1)}));
  EXPECT_EQ(nonPeersAtEnd, 2u);
  EXPECT_EQ(response.NodeID, "n");
}

struct NodeIdCase {
  std::string name;
  std::string payload;
  std::string nodeID;
};

class NodeIdVariants : public testing::TestWithParam<NodeIdCase> {};

TEST_P(NodeIdVariants, NameSortingLastWins) {
  EXPECT_EQ(decodeRegisterResponse(payloadOf(GetParam().payload)).NodeID, GetParam().nodeID);
}

// Byte order puts lowercase letters after uppercase ones, so "Node_Id" beats "NODE_ID" at the
// second letter, wherever the two stand in the text. A 7 under "node_id" gives no value, so the
// name that would sort last does not win with it. "node_idx" shows that a longer name is no match.
INSTANTIATE_TEST_SUITE_P(
    Payload, NodeIdVariants,
    testing::Values(
        NodeIdCase{"lowercase_beats_upper", R"({"node_id":"low","NODE_ID":"up"})", "low"},
        NodeIdCase{"lowercase_first_in_text", R"({"NODE_ID":"up","node_id":"low"})", "low"},
        NodeIdCase{"mixed_beats_upper", R"({"Node_Id":"mixed","NODE_ID":"up"})", "mixed"},
        NodeIdCase{"upper_alone", R"({"NODE_ID":"up"})", "up"},
        NodeIdCase{"wrong_type_variant_keeps_other", R"({"NODE_ID":"up","node_id":7})", "up"},
        NodeIdCase{"other_names_skipped", R"({"node":"x","node_idx":"y","id":"z"})", ""}),
    [](const testing::TestParamInfo<NodeIdCase>& info) { return info.param.name; });

TEST(DecodeRegisterResponse, PayloadOfTheWrongShapeGivesAnEmptyRecord) {
  // The empty array matters as much as the scalars: a list is the right root for "peers" but not
  // for this kind.
  for (const char* text : {"null", "[]", R"("x")", "5", "true"}) {
    const auto response = decodeRegisterResponse(payloadOf(text));
    EXPECT_EQ(response.NodeID, "") << text;
    EXPECT_TRUE(response.Peers.empty()) << text;
  }
  EXPECT_EQ(decodeRegisterResponse("null").NodeID, "");
}

// Covers three ways to miss a type: an object for a list, a string for a list, and an array for a
// text field. The "1" inside the array is skipped with it and must not end up as the address.
TEST(DecodeRegisterResponse, ListsOfTheWrongTypeStayEmpty) {
  const auto response =
      decodeRegisterResponse(payloadOf(R"({"peers":{},"subnet_routes":"x","ip":["1"]})"));
  EXPECT_TRUE(response.Peers.empty());
  EXPECT_TRUE(response.SubnetRoutes.empty());
  EXPECT_EQ(response.IP, "");
}

struct SubnetUpdateCase {
  std::string name;
  std::string payload;
  // Holds the kept routes only; the number of listed elements is compared with the reference in
  // decodedAs() and tested by itself further down.
  std::vector<types::SubnetRoute> routes;
};

class SubnetUpdatePayloads : public testing::TestWithParam<SubnetUpdateCase> {};

TEST_P(SubnetUpdatePayloads, DecodeToRouteList) {
  EXPECT_EQ(show(decodeSubnetUpdate(payloadOf(GetParam().payload)).SubnetRoutes),
            show(GetParam().routes));
}

// In the last case six elements leave one route: {} is not active, [] and 0 are not objects, the
// fourth has no subnets, and the fifth has a list that holds no string and so counts as empty. The
// sixth keeps its one string and drops the 1 beside it.
INSTANTIATE_TEST_SUITE_P(
    Payload, SubnetUpdatePayloads,
    testing::Values(
        SubnetUpdateCase{
            "wire_example",
            R"({"subnet_routes":[{"node_id":"node-2","node_name":"gw-1","subnets":["192.168.1.0/24"],"active":true}]})",
            {types::SubnetRoute{"node-2", "gw-1", {"192.168.1.0/24"}, true}}},
        SubnetUpdateCase{"object_for_list", R"({"subnet_routes":{}})", {}},
        SubnetUpdateCase{"null_list", R"({"subnet_routes":null})", {}},
        SubnetUpdateCase{"array_payload", R"([{"node_id":"x"}])", {}},
        SubnetUpdateCase{"null_payload", "null", {}},
        SubnetUpdateCase{"elements_of_wrong_type",
                         R"({"Subnet_Routes":[null,1,{"active":"yes","subnets":[2]}]})",
                         {}},
        SubnetUpdateCase{
            "only_active_routes_with_subnets_are_kept",
            R"({"subnet_routes":[{},[],0,{"active":true},{"active":true,"subnets":[0,{}]},)"
            R"({"node_id":"a","active":true,"subnets":[1,"10.1.0.0/16"]}]})",
            {types::SubnetRoute{"a", "", {"10.1.0.0/16"}, true}}}),
    [](const testing::TestParamInfo<SubnetUpdateCase>& info) { return info.param.name; });

TEST(DecodeSubnetUpdate, InactiveRoutesAreLeftOutAndCounted) {
  // An inactive route is never routed: it costs no record, but the update still lists it.
  const auto update = decodeSubnetUpdate(
      payloadOf(R"({"subnet_routes":[{"node_id":"a","active":false,"subnets":["10.1.0.0/16"]},)"
                R"({"node_id":"b","subnets":["10.2.0.0/16"]},)"
                R"({"node_id":"c","active":true,"subnets":["10.3.0.0/16"]}]})"));
  ASSERT_EQ(update.SubnetRoutes.size(), 1u);
  EXPECT_EQ(update.SubnetRoutes[0].NodeID, "c");
  // Two more than the routes kept: "a" is inactive by its flag, "b" because the flag is absent.
  EXPECT_EQ(update.ListedRoutes, 3u);
  // The null comes later in the text, but "SUBNET_ROUTES" sorts before "subnet_routes", so it does
  // not clear the list and both elements remain listed.
  EXPECT_EQ(
      decodeSubnetUpdate(payloadOf(R"({"subnet_routes":[0,0],"SUBNET_ROUTES":null})")).ListedRoutes,
      2u);
}

TEST(DecodeRegisterResponse, StoredRoutesAreTheUsableOnes) {
  const auto response = decodeRegisterResponse(
      payloadOf(R"({"subnet_routes":[{},0,[],{"active":false,"subnets":["10.1.0.0/16"]},)"
                R"({"node_id":"b","active":true,"subnets":["10.2.0.0/16"]}]})"));
  EXPECT_EQ(show(response.SubnetRoutes),
            show(std::vector{types::SubnetRoute{"b", "", {"10.2.0.0/16"}, true}}));
}

TEST(DecodePeers, DeeplyNestedValuesInsideFieldsAreIgnored) {
  // The first bracket opens the string list of "subnets"; the other 9989 are only counted by the
  // decoder as skipped levels. The closing ones must bring that count back to zero, or the end of
  // the peer would be missed and no peer would be made.
  const std::string deep = std::string(9990, '[') + std::string(9990, ']');
  const auto peers = decodePeers(payloadOf(R"([{"public_key":"k","subnets":)" + deep + "}]"));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].PublicKey, "k");
  EXPECT_EQ(peers[0].Subnets, Strings{});
}

// The byte FE is never valid in UTF-8 and becomes the three bytes of U+FFFD. The repaired text is
// longer than the original, and the members after it must still be read correctly.
TEST(DecodePeers, InvalidUtf8IntegersAndMixedListsTogether) {
  const auto peers =
      decodePeers("[{\"public_key\":\"k\xFE\",\"keep_alive\":25,\"allowed_ips\":[\"a\",1]}]");
  EXPECT_EQ(show(peers), show(std::vector{peer("k\xEF\xBF\xBD", {"a"}, "", 25)}));
}

}  // namespace
}  // namespace mesh::jsonwire
