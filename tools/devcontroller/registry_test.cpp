/*
 * Pins down how the registry hands out slots and what survives a disconnect or a second
 * registration. The tests work on the registry alone, without a server or messages, and read
 * results through the returned pointers, find, nodes and peersOf.
 */
#include "devcontroller/registry.h"

#include <gtest/gtest.h>

namespace mesh::devcontroller {
namespace {

Registration named(std::string name, std::string key = "k") {
  Registration registration;
  registration.nodeName = std::move(name);
  registration.publicKey = std::move(key);
  return registration;
}

TEST(Registry, NamedNodesGetTheirCommandLineSlotWhateverTheOrderOfArrival) {
  // Two configured names reserve slots 1 and 2. So "b", first to arrive, gets 2, the unconfigured
  // "x" gets 3 although 1 is still free, and "a" gets 1.
  Registry registry({{"a", "192.0.2.11:51820"}, {"b", "192.0.2.12:51820"}});
  auto b = registry.registerNode(named("b"));
  auto stranger = registry.registerNode(named("x"));
  auto a = registry.registerNode(named("a"));
  ASSERT_TRUE(a.ok() && b.ok() && stranger.ok());
  EXPECT_EQ((*a)->id, "node-1");
  EXPECT_EQ((*a)->ip, "10.0.0.2");
  EXPECT_EQ((*a)->endpoint, "192.0.2.11:51820");
  EXPECT_EQ((*b)->id, "node-2");
  EXPECT_EQ((*b)->ip, "10.0.0.3");
  EXPECT_EQ((*stranger)->id, "node-3");
  EXPECT_EQ((*stranger)->ip, "10.0.0.4");
  EXPECT_EQ((*stranger)->endpoint, "");
}

TEST(Registry, RegisteringAgainKeepsIdAndAddressAndTakesTheNewKey) {
  Registry registry({});
  auto first = registry.registerNode(named("a", "old"));
  ASSERT_TRUE(first.ok());
  registry.disconnect("node-1");
  EXPECT_FALSE(registry.find("node-1")->connected);
  // The same name finds its old entry, so the key is replaced and no second node appears.
  auto again = registry.registerNode(named("a", "new"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->id, "node-1");
  EXPECT_EQ((*again)->registration.publicKey, "new");
  EXPECT_TRUE((*again)->connected);
  EXPECT_EQ(registry.nodes().size(), 1u);
}

TEST(Registry, PeersAreEveryOtherNodeInSlotOrder) {
  Registry registry({});
  for (auto name : {"a", "b", "c"}) ASSERT_TRUE(registry.registerNode(named(name)).ok());
  auto peers = registry.peersOf("node-2");
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0]->id, "node-1");
  EXPECT_EQ(peers[1]->id, "node-3");
}

TEST(Registry, RefusesNodesBeyondTheOverlay) {
  Registry registry({});
  // With nothing configured, the names fill slots 1 to 253 in turn. The next one would need slot
  // 254, which is above kMaxSlot and is refused.
  for (int i = 1; i <= kMaxSlot; ++i) {
    // Appended rather than "n" + ...: g++ 12 at -O3 raises a false -Wrestrict on the latter.
    std::string name = "n";
    name += std::to_string(i);
    ASSERT_TRUE(registry.registerNode(named(name)).ok());
  }
  EXPECT_EQ(registry.find("node-253")->ip, "10.0.0.254");
  EXPECT_FALSE(registry.registerNode(named("one-too-many")).ok());
}

}  // namespace
}  // namespace mesh::devcontroller
