#include "devcontroller/messages.h"

#include <gtest/gtest.h>

namespace mesh::devcontroller {
namespace {

using nlohmann::json;

// Throws on invalid JSON, so a malformed message fails the test by itself.
json parsed(const std::string& text) { return json::parse(text); }

TEST(DevcontrollerMessages, ReadsAnAgentsRegistration) {
  auto envelope = parseEnvelope(
      R"({"type":"register","payload":{"node_name":"gw","public_key":"ab","is_subnet_router":true,"subnets":["198.51.100.0/24"]}})");
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->type, "register");
  Registration registration = parseRegistration(envelope->payload);
  EXPECT_EQ(registration.nodeName, "gw");
  EXPECT_EQ(registration.publicKey, "ab");
  EXPECT_TRUE(registration.isSubnetRouter);
  EXPECT_EQ(registration.subnets, std::vector<std::string>{"198.51.100.0/24"});
}

TEST(DevcontrollerMessages, LeavesMembersOfTheWrongTypeEmpty) {
  // A number, a string and an object stand where a string, a boolean and a list belong. "yes" must
  // not count as true.
  Registration registration =
      parseRegistration(json::parse(R"({"node_name":5,"is_subnet_router":"yes","subnets":{}})"));
  EXPECT_EQ(registration.nodeName, "");
  EXPECT_FALSE(registration.isSubnetRouter);
  EXPECT_TRUE(registration.subnets.empty());
  EXPECT_EQ(updateNodeID(json::parse(R"({"node_id":"node-2"})")), "node-2");
  // json() is null, which is also what an envelope without a payload carries.
  EXPECT_EQ(updateNodeID(json()), "");
}

TEST(DevcontrollerMessages, RefusesTextsThatAreNotObjects) {
  // The first two texts fail to parse; the other three are valid JSON but not objects, so they
  // reach the second check.
  for (auto text : {"", "{", "[]", "null", "5"}) EXPECT_FALSE(parseEnvelope(text).ok()) << text;
}

// GoogleTest builds a new fixture for each test, so disconnecting the router in one leaves the
// others unaffected.
class DevcontrollerReplies : public ::testing::Test {
 protected:
  Registry registry{{{"a", "192.0.2.11:51820"}, {"gw", "192.0.2.12:51820"}}};
  // These point into the registry's map, whose entries stay in place, so they also see later
  // changes such as a disconnect.
  const Node* a = nullptr;
  const Node* gw = nullptr;

  void SetUp() override {
    a = *registry.registerNode(
        {.nodeName = "a", .publicKey = "ka", .isSubnetRouter = false, .subnets = {}});
    gw = *registry.registerNode({.nodeName = "gw",
                                 .publicKey = "kg",
                                 .isSubnetRouter = true,
                                 .subnets = {"198.51.100.0/24"}});
  }
};

TEST_F(DevcontrollerReplies, RegisterReplyCarriesIdAddressNetworkPeersAndRoutes) {
  json reply = parsed(registerReply(registry, *a));
  EXPECT_EQ(reply["type"], "register");
  const json& payload = reply["payload"];
  EXPECT_EQ(payload["node_id"], "node-1");
  EXPECT_EQ(payload["ip"], "10.0.0.2");
  EXPECT_EQ(payload["network"], "10.0.0.0/24");
  // Comparing the whole list proves that the asking node is absent from its own peers and that no
  // extra member slips in.
  EXPECT_EQ(payload["peers"], json::parse(R"([{"public_key":"kg","allowed_ips":["10.0.0.3/32"],
      "endpoint":"192.0.2.12:51820","keep_alive":25,"is_subnet_router":true,
      "subnets":["198.51.100.0/24"]}])"));
  EXPECT_EQ(payload["subnet_routes"], json::parse(R"([{"node_id":"node-2","node_name":"gw",
      "subnets":["198.51.100.0/24"],"active":true}])"));
}

TEST_F(DevcontrollerReplies, PeersOfAPlainNodeHaveNoSubnetsMember) {
  json peers = parsed(peersMessage(registry, *gw));
  EXPECT_EQ(peers["type"], "peers");
  EXPECT_EQ(peers["payload"], json::parse(R"([{"public_key":"ka","allowed_ips":["10.0.0.2/32"],
      "endpoint":"192.0.2.11:51820","keep_alive":25,"is_subnet_router":false}])"));
}

TEST_F(DevcontrollerReplies, PeersMessagesOfARoundAreThoseOfEachNode) {
  ASSERT_TRUE(registry
                  .registerNode(
                      {.nodeName = "b", .publicKey = "kb", .isSubnetRouter = false, .subnets = {}})
                  .ok());
  auto messages = peersMessages(registry);
  ASSERT_EQ(messages.size(), 3u);
  for (const Node* node : registry.nodes()) {
    EXPECT_EQ(messages.at(node->id), peersMessage(registry, *node)) << node->id;
  }
  Registry alone{{}};
  const Node* only = *alone.registerNode(
      {.nodeName = "x", .publicKey = "kx", .isSubnetRouter = false, .subnets = {}});
  EXPECT_EQ(peersMessages(alone).at(only->id), peersMessage(alone, *only));
}

TEST_F(DevcontrollerReplies, RoutesOfADisconnectedRouterAreInactive) {
  registry.disconnect(gw->id);
  json update = parsed(subnetUpdateMessage(registry));
  EXPECT_EQ(update["type"], "subnet_update");
  // Still one route: disconnecting clears a flag but keeps the node registered.
  ASSERT_EQ(update["payload"]["subnet_routes"].size(), 1u);
  EXPECT_EQ(update["payload"]["subnet_routes"][0]["active"], false);
}

}  // namespace
}  // namespace mesh::devcontroller
