// The kernel backend's SET_DEVICE messages without a kernel: the messages are decoded again and
// compared with the config that went in, and the cursor is followed one message at a time.
#include "support/kernel_netlink_test_values.h"
#include "support/netlink_set_decoder.h"
#include "support/netlink_set_encoder.h"
#include "wgctrl/netlink_set_builder.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace mesh::wgctrl::netlink {
namespace {

using namespace testvalues;

TEST(KernelSetDevice, FiveThousandPeersSplitIntoMessagesWithinTheSizeAndDecodeToTheSameConfig) {
  const Config config = bigConfig(5000, 4);
  auto messages = encodeSetDevice(kFamily, "wgk0", config);
  ASSERT_TRUE(messages.ok()) << messages.error().message();
  // Only a loose lower bound that shows the config was split at all. The exact split is fixed by
  // the golden figures.
  EXPECT_GT(messages->size(), 5u);
  for (const Bytes& message : *messages) EXPECT_LE(message.size(), kMaxMessageSize);
  // The decoder joins the pieces of a peer again, so the result can be compared with the config
  // that was never split.
  auto decoded = decodeSetDevice(*messages);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->name, "wgk0");
  expectSameConfig(decoded->config, config);
}

class KernelSetDeviceSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KernelSetDeviceSizes, EveryMessageSizeKeepsTheConfigWhole) {
  const std::size_t size = GetParam();
  const Config config = bigConfig(300, 7);
  auto messages = encodeSetDevice(kFamily, "wgk0", config, size);
  ASSERT_TRUE(messages.ok()) << messages.error().message();
  // Checks against the size asked for, so the sizes listed below must be ones the builder takes
  // unchanged. A smaller one such as 10 is raised by the builder and would fail here.
  for (const Bytes& message : *messages) EXPECT_LE(message.size(), size);
  auto decoded = decodeSetDevice(*messages);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  expectSameConfig(decoded->config, config);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KernelSetDeviceSizes,
                         ::testing::Values(256, 300, 1000, 4096, 8192, 65535));

TEST(KernelSetDevice, APeerWhoseAllowedIPsOverflowContinuesUnderTheSameKeyWithoutItsSettings) {
  Config config;
  PeerConfig peer;
  peer.publicKey = numberedKey(7);
  peer.replaceAllowedIPs = true;
  peer.endpoint = endpointV4(7);
  peer.persistentKeepaliveSeconds = 25;
  // Each entry takes at least 40 bytes: 4 for its nest, 8 for the family, 20 for the address and 8
  // for the mask. The 3000 entries make 120000 bytes, far more than ten messages of 4096 can hold.
  // Each i gives another address, so a lost or repeated entry shows.
  for (std::uint32_t i = 0; i < 3000; ++i) peer.allowedIPs.push_back(v6(1, i, 128));
  config.peers.push_back(peer);
  PeerConfig next;
  next.publicKey = numberedKey(8);
  next.allowedIPs.push_back(v4(10, 0, 0, 8, 32));
  config.peers.push_back(next);

  auto messages = encodeSetDevice(kFamily, "wgk0", config, 4096);
  ASSERT_TRUE(messages.ok()) << messages.error().message();
  ASSERT_GT(messages->size(), 10u);
  // Each continuation is decoded on its own as a peer with the key and allowed IPs only.
  for (std::size_t i = 1; i < messages->size(); ++i) {
    // A span of a single message, so the decoder can't join it with the earlier ones and hide a
    // setting that was sent twice.
    auto alone = decodeSetDevice(std::span<const Bytes>(&(*messages)[i], 1));
    ASSERT_TRUE(alone.ok()) << alone.error().message();
    ASSERT_FALSE(alone->config.peers.empty());
    const PeerConfig& continued = alone->config.peers.front();
    // The last message is left out because the first peer may have ended exactly with the one
    // before, and the last would then start with the second peer.
    if (i + 1 < messages->size()) {
      EXPECT_EQ(continued.publicKey, numberedKey(7));
    }
    if (continued.publicKey != numberedKey(7)) continue;
    // Sent again, this flag would make the kernel drop the allowed IPs set by the messages before.
    EXPECT_FALSE(continued.replaceAllowedIPs);
    EXPECT_FALSE(continued.endpoint.has_value());
    EXPECT_FALSE(continued.persistentKeepaliveSeconds.has_value());
  }
  auto decoded = decodeSetDevice(*messages);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  expectSameConfig(decoded->config, config);
}

TEST(KernelSetDevice, DeviceSettingsThatLeaveNoRoomForAPeerSendThePeersInTheNextMessage) {
  const Config config = settingsFillTheFirstMessage();
  // Fifteen letters and the closing zero fill the 16 bytes of an interface name, which makes the
  // name attribute as large as it can be.
  auto messages = encodeSetDevice(kFamily, "fifteen-letters", config, 256);
  ASSERT_TRUE(messages.ok()) << messages.error().message();
  ASSERT_EQ(messages->size(), 2u);
  auto settingsOnly = decodeSetDevice(std::span<const Bytes>(messages->data(), 1));
  ASSERT_TRUE(settingsOnly.ok());
  EXPECT_TRUE(settingsOnly->config.peers.empty());
  // The request to replace the peers has to travel with the settings, ahead of any peer. In the
  // second message it would come after the first had already been applied.
  EXPECT_TRUE(settingsOnly->config.replacePeers);
  auto decoded = decodeSetDevice(*messages);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  expectSameConfig(decoded->config, config);
}

TEST(KernelSetDevice, OnlyTheSettingsTheConfigCarriesAreSent) {
  Config config;
  config.privateKey = numberedKey(1);
  PeerConfig peer;
  peer.publicKey = numberedKey(2);
  config.peers.push_back(peer);
  auto messages = encodeSetDevice(kFamily, "wgk0", config);
  ASSERT_TRUE(messages.ok());
  ASSERT_EQ(messages->size(), 1u);
  // Header, family header, name, private key, and one peer holding only its key.
  const std::size_t expected = NLMSG_HDRLEN + GENL_HDRLEN + MNL_ATTR_HDRLEN + 8 +
                               (MNL_ATTR_HDRLEN + 32) + MNL_ATTR_HDRLEN +
                               (MNL_ATTR_HDRLEN + (MNL_ATTR_HDRLEN + 32));
  // With the name's 5 bytes padded to 8 this is 16 + 4 + 12 + 36 + 4 + 40 = 112 bytes. An empty
  // allowed IP list, a flag word or an unset port in the message would make it longer.
  EXPECT_EQ(messages->front().size(), expected);
  auto decoded = decodeSetDevice(*messages);
  ASSERT_TRUE(decoded.ok());
  expectSameConfig(decoded->config, config);
}

TEST(KernelSetDevice, AConfigWithoutPeersIsOneMessageWithoutAPeerList) {
  Config config;
  // Zero is a value that was set, not a missing one, so the port attribute has to be sent.
  config.listenPort = 0;
  auto messages = encodeSetDevice(kFamily, "wgk0", config);
  ASSERT_TRUE(messages.ok());
  ASSERT_EQ(messages->size(), 1u);
  // The sum is 16 + 4 + 12 + 8 = 40 bytes, the 2-byte port being padded to 4. An empty peer list
  // would add 4 more.
  EXPECT_EQ(messages->front().size(),
            NLMSG_HDRLEN + GENL_HDRLEN + MNL_ATTR_HDRLEN + 8 + MNL_ATTR_HDRLEN + 4);
}

TEST(KernelSetDevice, ARemovedPeerCarriesNoAllowedIPs) {
  Config config;
  PeerConfig peer;
  peer.publicKey = numberedKey(3);
  peer.remove = true;
  // The prefix is there to be left out. The decoded config therefore differs from the one that
  // went in, and the fields are checked one by one.
  peer.allowedIPs.push_back(v4(10, 0, 0, 3, 32));
  config.peers.push_back(peer);
  auto messages = encodeSetDevice(kFamily, "wgk0", config);
  ASSERT_TRUE(messages.ok());
  auto decoded = decodeSetDevice(*messages);
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->config.peers.size(), 1u);
  EXPECT_TRUE(decoded->config.peers[0].remove);
  EXPECT_TRUE(decoded->config.peers[0].allowedIPs.empty());
}

struct InvalidCase {
  const char* what;
  std::string name;
  Config config;
};

class KernelSetDeviceInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(KernelSetDeviceInvalid, IsRefusedBeforeSending) {
  auto messages = encodeSetDevice(kFamily, GetParam().name, GetParam().config);
  EXPECT_FALSE(messages.ok()) << GetParam().what;
}

// Starts from a peer that has a key and is otherwise empty, then lets the caller spoil one field,
// so a refusal can be put down to that field.
Config withPeer(const std::function<void(PeerConfig&)>& change) {
  Config config;
  PeerConfig peer;
  peer.publicKey = numberedKey(1);
  change(peer);
  config.peers.push_back(peer);
  return config;
}

// The values lie just past their limits. The name has 16 letters and leaves no room for the
// closing zero, 65536 is the first port or keepalive that 16 bits can't hold and would become 0 if
// cut, and 33 is one bit more than an IPv4 address has. The Config values are given in field
// order: key, port, mark, replacePeers, peers.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelSetDeviceInvalid,
    ::testing::Values(
        InvalidCase{"name too long", "sixteen-letters!", Config{}},
        InvalidCase{"port", "wgk0", Config{std::nullopt, 65536, std::nullopt, false, {}}},
        InvalidCase{"mark", "wgk0", Config{std::nullopt, std::nullopt, -1, false, {}}},
        InvalidCase{"keepalive", "wgk0",
                    withPeer([](PeerConfig& p) { p.persistentKeepaliveSeconds = 65536; })},
        InvalidCase{"endpoint without address", "wgk0", withPeer([](PeerConfig& p) {
                      p.endpoint = netaddr::UDPAddr{{}, 1};
                    })},
        InvalidCase{"prefix length", "wgk0",
                    withPeer([](PeerConfig& p) { p.allowedIPs.push_back(v4(1, 2, 3, 4, 33)); })},
        InvalidCase{"prefix family", "wgk0", withPeer([](PeerConfig& p) {
                      // The length 0 is in range for either family, which leaves the address
                      // without a family as the ground for refusal.
                      p.allowedIPs.push_back(netaddr::Prefix{netaddr::IP{}, 0});
                    })}));

// ---- the cursor: one message at a time

// The private key's bytes anywhere in a message.
bool holdsKey(const Bytes& message, const Key& key) {
  // Looks for the key's bytes at any offset, so a key that turned up outside its own attribute
  // would be found too.
  return std::search(message.begin(), message.end(), key.begin(), key.end()) != message.end();
}

// The types of the top-level attributes of a message.
std::vector<std::uint16_t> attributeTypes(const Bytes& bytes) {
  Bytes copy(bytes);
  std::vector<std::uint16_t> types;
  Status walked = forEachGenericAttribute(*reinterpret_cast<const nlmsghdr*>(copy.data()),
                                          [&](const nlattr& attribute) -> Status {
                                            // libmnl masks out the nested flag here, so the peer
                                            // list compares equal to plain WGDEVICE_A_PEERS.
                                            types.push_back(mnl_attr_get_type(&attribute));
                                            return success();
                                          });
  // An EXPECT, since the ASSERT macros return without a value and can't be used in a function that
  // returns one.
  EXPECT_TRUE(walked.ok());
  return types;
}

TEST(KernelSetDeviceCursor, AConfigWithoutPeersIsOneMessageAndThenTheCursorIsDone) {
  Config config;
  config.privateKey = numberedKey(1);
  auto builder = SetDeviceBuilder::start(kFamily, "wgk0", config);
  ASSERT_TRUE(builder.ok());
  // If a cursor without peers counted as finished from the start, a loop over finished() would
  // never send the private key.
  EXPECT_FALSE(builder->finished());
  EXPECT_TRUE(builder->nextIsFirst());
  auto message = builder->next();
  ASSERT_TRUE(message.ok());
  EXPECT_TRUE(builder->finished());
  EXPECT_FALSE(builder->nextIsFirst());
}

TEST(KernelSetDeviceCursor, InvalidValuesAreRefusedBeforeTheFirstMessage) {
  Config config;
  config.listenPort = 70000;
  EXPECT_FALSE(SetDeviceBuilder::start(kFamily, "wgk0", config).ok());
  EXPECT_FALSE(SetDeviceBuilder::start(kFamily, "sixteen-letters!", Config{}).ok());
}

TEST(KernelSetDeviceCursor, OnlyTheFirstMessageHoldsThePrivateKeyAndTheDeviceSettings) {
  const Config config = bigConfig(400, 3);
  auto builder = SetDeviceBuilder::start(kFamily, "wgk0", config, 4096);
  ASSERT_TRUE(builder.ok());
  std::size_t count = 0;
  while (!builder->finished()) {
    auto message = builder->next();
    ASSERT_TRUE(message.ok()) << message.error().message();
    const std::vector<std::uint16_t> types = attributeTypes(*message);
    if (count == 0) {
      EXPECT_TRUE(holdsKey(*message, *config.privateKey));
      // The whole list is compared, so the order of the attributes is fixed as well as their
      // presence.
      EXPECT_EQ(types, (std::vector<std::uint16_t>{WGDEVICE_A_IFNAME, WGDEVICE_A_PRIVATE_KEY,
                                                   WGDEVICE_A_LISTEN_PORT, WGDEVICE_A_FWMARK,
                                                   WGDEVICE_A_FLAGS, WGDEVICE_A_PEERS}));
    } else {
      EXPECT_FALSE(holdsKey(*message, *config.privateKey)) << "message " << count;
      // The name is repeated because each message has to say which device it is for. The flags
      // must be absent, since a second request to replace the peers would remove those already
      // sent.
      EXPECT_EQ(types, (std::vector<std::uint16_t>{WGDEVICE_A_IFNAME, WGDEVICE_A_PEERS}))
          << "message " << count;
    }
    ++count;
  }
  // Makes sure the branch for later messages really ran.
  EXPECT_GT(count, 10u);
}

TEST(KernelSetDeviceCursor, ThePositionNamesThePeerAndAllowedIPTheNextMessageStartsWith) {
  Config config;
  PeerConfig overflowing;
  overflowing.publicKey = numberedKey(7);
  overflowing.replaceAllowedIPs = true;
  overflowing.endpoint = endpointV4(7);
  // At 40 bytes an entry this is 24000 bytes, so at 1024 the peer runs over more than twenty
  // messages.
  for (std::uint32_t i = 0; i < 600; ++i) overflowing.allowedIPs.push_back(v6(1, i, 128));
  config.peers.push_back(overflowing);
  for (std::uint32_t i = 0; i < 40; ++i) {
    PeerConfig peer;
    peer.publicKey = numberedKey(100 + i);
    // Alternates the flag, so peers that start a message can be checked with it set and unset.
    peer.updateOnly = i % 2 == 0;
    peer.allowedIPs.push_back(v4(10, 0, 1, static_cast<std::uint8_t>(i), 32));
    config.peers.push_back(peer);
  }

  auto builder = SetDeviceBuilder::start(kFamily, "wgk0", config, 1024);
  ASSERT_TRUE(builder.ok());
  std::vector<Bytes> messages;
  // The position describes the message that next() will give, so it has to be read before the
  // call.
  SetDeviceBuilder::Position before = builder->position();
  EXPECT_EQ(before.peer, 0u);
  EXPECT_EQ(before.allowedIP, 0u);
  while (!builder->finished()) {
    auto message = builder->next();
    ASSERT_TRUE(message.ok()) << message.error().message();
    auto alone = decodeSetDevice(std::span<const Bytes>(&*message, 1));
    ASSERT_TRUE(alone.ok()) << alone.error().message();
    ASSERT_FALSE(alone->config.peers.empty());
    const PeerConfig& head = alone->config.peers.front();
    // While the cursor is not finished its position names an existing peer, so the index is in
    // range.
    const PeerConfig& want = config.peers[before.peer];
    EXPECT_EQ(head.publicKey, want.publicKey);
    // The message starts where the position said, with the allowed IP it named.
    EXPECT_EQ(head.allowedIPs.front(), want.allowedIPs[before.allowedIP]);
    if (before.allowedIP > 0) {
      // A continued peer carries its key and allowed IPs only: no flag that would replace the
      // allowed IPs the earlier messages set.
      EXPECT_FALSE(head.replaceAllowedIPs);
      EXPECT_FALSE(head.endpoint.has_value());
    } else {
      EXPECT_EQ(head.replaceAllowedIPs, want.replaceAllowedIPs);
      EXPECT_EQ(head.updateOnly, want.updateOnly);
    }
    const SetDeviceBuilder::Position after = builder->position();
    // Each message has to move the cursor on, to a later peer or further along the same one.
    // Without that the loop would not end.
    EXPECT_TRUE(after.peer > before.peer ||
                (after.peer == before.peer && after.allowedIP > before.allowedIP));
    before = after;
    // Moved away only now, because the decoding above reads the message in place.
    messages.push_back(std::move(*message));
  }
  // At the end the position is one past the last peer, here 41 for the large peer and the 40 small
  // ones.
  EXPECT_EQ(before.peer, config.peers.size());
  EXPECT_GT(messages.size(), 10u);
  auto decoded = decodeSetDevice(messages);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  expectSameConfig(decoded->config, config);
}

}  // namespace
}  // namespace mesh::wgctrl::netlink
