// The kernel backend's messages without a kernel: requests are decoded again and compared with
// what went in; replies are built by hand the way the kernel lays them out.
#include "wgctrl/netlink_messages.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace mesh::wgctrl::netlink {
namespace {

constexpr std::uint16_t kFamily = 30;

Key keyOf(std::uint32_t n, std::uint8_t salt = 0) {
  Key key{};
  std::memcpy(key.data(), &n, sizeof(n));
  key[31] = salt;
  return key;
}

netaddr::Prefix v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits) {
  netaddr::Prefix prefix;
  prefix.ip.family = AF_INET;
  prefix.ip.bytes[0] = a;
  prefix.ip.bytes[1] = b;
  prefix.ip.bytes[2] = c;
  prefix.ip.bytes[3] = d;
  prefix.bits = bits;
  return prefix;
}

netaddr::Prefix v6(std::uint16_t group, std::uint32_t n, int bits) {
  netaddr::Prefix prefix;
  prefix.ip.family = AF_INET6;
  prefix.ip.bytes[0] = 0xfd;
  prefix.ip.bytes[1] = static_cast<std::uint8_t>(group);
  std::memcpy(prefix.ip.bytes.data() + 8, &n, sizeof(n));
  prefix.bits = bits;
  return prefix;
}

netaddr::UDPAddr endpointV4(std::uint32_t n) {
  netaddr::IP ip;
  ip.family = AF_INET;
  ip.bytes[0] = 198;
  ip.bytes[1] = 51;
  ip.bytes[2] = static_cast<std::uint8_t>(n >> 8);
  ip.bytes[3] = static_cast<std::uint8_t>(n);
  return netaddr::UDPAddr{ip, static_cast<std::uint16_t>(40000 + n % 1000)};
}

netaddr::UDPAddr endpointV6(std::uint32_t n) {
  netaddr::IP ip;
  ip.family = AF_INET6;
  ip.bytes[0] = 0x20;
  ip.bytes[1] = 0x01;
  ip.bytes[2] = 0x0d;
  ip.bytes[3] = 0xb8;
  std::memcpy(ip.bytes.data() + 12, &n, sizeof(n));
  ip.scopeId = 3;
  return netaddr::UDPAddr{ip, 51820};
}

// Peers with a spread of settings: endpoints of both families or none, keepalive or not, a
// preshared key on some, flags on some, and `ipsPerPeer` allowed IPs of both families.
Config bigConfig(std::uint32_t peerCount, std::uint32_t ipsPerPeer) {
  Config config;
  config.privateKey = keyOf(0xffffffff, 1);
  config.listenPort = 51820;
  config.firewallMark = 0x1234;
  config.replacePeers = true;
  for (std::uint32_t i = 0; i < peerCount; ++i) {
    PeerConfig peer;
    peer.publicKey = keyOf(i, 2);
    if (i % 3 == 0) peer.endpoint = endpointV4(i);
    if (i % 3 == 1) peer.endpoint = endpointV6(i);
    if (i % 2 == 0) peer.persistentKeepaliveSeconds = static_cast<int>(i % 60);
    if (i % 7 == 0) peer.presharedKey = keyOf(i, 3);
    peer.replaceAllowedIPs = i % 5 == 0;
    peer.updateOnly = i % 11 == 0;
    for (std::uint32_t j = 0; j < ipsPerPeer; ++j) {
      peer.allowedIPs.push_back(j % 2 == 0 ? v4(10, static_cast<std::uint8_t>(j),
                                                static_cast<std::uint8_t>(i >> 8),
                                                static_cast<std::uint8_t>(i), 32)
                                           : v6(static_cast<std::uint16_t>(j), i, 128));
    }
    config.peers.push_back(std::move(peer));
  }
  return config;
}

void expectSameConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.privateKey, want.privateKey);
  EXPECT_EQ(got.listenPort, want.listenPort);
  EXPECT_EQ(got.firewallMark, want.firewallMark);
  EXPECT_EQ(got.replacePeers, want.replacePeers);
  ASSERT_EQ(got.peers.size(), want.peers.size());
  for (std::size_t i = 0; i < want.peers.size(); ++i) {
    const PeerConfig& a = got.peers[i];
    const PeerConfig& b = want.peers[i];
    ASSERT_EQ(a.publicKey, b.publicKey) << "peer " << i;
    EXPECT_EQ(a.remove, b.remove) << "peer " << i;
    EXPECT_EQ(a.updateOnly, b.updateOnly) << "peer " << i;
    EXPECT_EQ(a.replaceAllowedIPs, b.replaceAllowedIPs) << "peer " << i;
    EXPECT_EQ(a.presharedKey, b.presharedKey) << "peer " << i;
    EXPECT_EQ(a.endpoint, b.endpoint) << "peer " << i;
    EXPECT_EQ(a.persistentKeepaliveSeconds, b.persistentKeepaliveSeconds) << "peer " << i;
    ASSERT_EQ(a.allowedIPs, b.allowedIPs) << "peer " << i;
  }
}

TEST(KernelSetDevice, FiveThousandPeersSplitIntoMessagesWithinTheSizeAndDecodeToTheSameConfig) {
  const Config config = bigConfig(5000, 4);
  auto messages = encodeSetDevice(kFamily, "wgk0", config);
  ASSERT_TRUE(messages.ok()) << messages.error().message();
  EXPECT_GT(messages->size(), 5u);
  for (const Bytes& message : *messages) EXPECT_LE(message.size(), kMaxMessageSize);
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
  peer.publicKey = keyOf(7);
  peer.replaceAllowedIPs = true;
  peer.endpoint = endpointV4(7);
  peer.persistentKeepaliveSeconds = 25;
  for (std::uint32_t i = 0; i < 3000; ++i) peer.allowedIPs.push_back(v6(1, i, 128));
  config.peers.push_back(peer);
  PeerConfig next;
  next.publicKey = keyOf(8);
  next.allowedIPs.push_back(v4(10, 0, 0, 8, 32));
  config.peers.push_back(next);

  auto messages = encodeSetDevice(kFamily, "wgk0", config, 4096);
  ASSERT_TRUE(messages.ok()) << messages.error().message();
  ASSERT_GT(messages->size(), 10u);
  // Each continuation is decoded on its own as a peer with the key and allowed IPs only.
  for (std::size_t i = 1; i < messages->size(); ++i) {
    auto alone = decodeSetDevice(std::span<const Bytes>(&(*messages)[i], 1));
    ASSERT_TRUE(alone.ok()) << alone.error().message();
    ASSERT_FALSE(alone->config.peers.empty());
    const PeerConfig& continued = alone->config.peers.front();
    if (i + 1 < messages->size()) {
      EXPECT_EQ(continued.publicKey, keyOf(7));
    }
    if (continued.publicKey != keyOf(7)) continue;
    EXPECT_FALSE(continued.replaceAllowedIPs);
    EXPECT_FALSE(continued.endpoint.has_value());
    EXPECT_FALSE(continued.persistentKeepaliveSeconds.has_value());
  }
  auto decoded = decodeSetDevice(*messages);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  expectSameConfig(decoded->config, config);
}

TEST(KernelSetDevice, DeviceSettingsThatLeaveNoRoomForAPeerSendThePeersInTheNextMessage) {
  Config config;
  config.privateKey = keyOf(1);
  config.listenPort = 1;
  config.firewallMark = 1;
  config.replacePeers = true;
  PeerConfig peer;
  peer.publicKey = keyOf(2);
  peer.presharedKey = keyOf(3);
  peer.endpoint = endpointV6(2);
  peer.persistentKeepaliveSeconds = 1;
  peer.replaceAllowedIPs = true;
  peer.allowedIPs = {v6(1, 1, 128), v6(1, 2, 128)};
  config.peers.push_back(peer);
  auto messages = encodeSetDevice(kFamily, "fifteen-letters", config, 256);
  ASSERT_TRUE(messages.ok()) << messages.error().message();
  ASSERT_EQ(messages->size(), 2u);
  auto settingsOnly = decodeSetDevice(std::span<const Bytes>(messages->data(), 1));
  ASSERT_TRUE(settingsOnly.ok());
  EXPECT_TRUE(settingsOnly->config.peers.empty());
  EXPECT_TRUE(settingsOnly->config.replacePeers);
  auto decoded = decodeSetDevice(*messages);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  expectSameConfig(decoded->config, config);
}

TEST(KernelSetDevice, OnlyTheSettingsTheConfigCarriesAreSent) {
  Config config;
  config.privateKey = keyOf(1);
  PeerConfig peer;
  peer.publicKey = keyOf(2);
  config.peers.push_back(peer);
  auto messages = encodeSetDevice(kFamily, "wgk0", config);
  ASSERT_TRUE(messages.ok());
  ASSERT_EQ(messages->size(), 1u);
  // Header, family header, name, private key, and one peer holding only its key.
  const std::size_t expected = NLMSG_HDRLEN + GENL_HDRLEN + MNL_ATTR_HDRLEN + 8 +
                               (MNL_ATTR_HDRLEN + 32) + MNL_ATTR_HDRLEN +
                               (MNL_ATTR_HDRLEN + (MNL_ATTR_HDRLEN + 32));
  EXPECT_EQ(messages->front().size(), expected);
  auto decoded = decodeSetDevice(*messages);
  ASSERT_TRUE(decoded.ok());
  expectSameConfig(decoded->config, config);
}

TEST(KernelSetDevice, AConfigWithoutPeersIsOneMessageWithoutAPeerList) {
  Config config;
  config.listenPort = 0;
  auto messages = encodeSetDevice(kFamily, "wgk0", config);
  ASSERT_TRUE(messages.ok());
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ(messages->front().size(),
            NLMSG_HDRLEN + GENL_HDRLEN + MNL_ATTR_HDRLEN + 8 + MNL_ATTR_HDRLEN + 4);
}

TEST(KernelSetDevice, ARemovedPeerCarriesNoAllowedIPs) {
  Config config;
  PeerConfig peer;
  peer.publicKey = keyOf(3);
  peer.remove = true;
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

Config withPeer(const std::function<void(PeerConfig&)>& change) {
  Config config;
  PeerConfig peer;
  peer.publicKey = keyOf(1);
  change(peer);
  config.peers.push_back(peer);
  return config;
}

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
                      p.allowedIPs.push_back(netaddr::Prefix{netaddr::IP{}, 0});
                    })}));

// ---- replies, built the way the kernel lays them out

class ReplyBuilder {
 public:
  explicit ReplyBuilder(std::uint32_t seq) : seq_(seq) {}

  nlmsghdr* begin(std::uint16_t type = kFamily, std::uint8_t command = WG_CMD_GET_DEVICE) {
    current_.assign(16384, 0);
    nlmsghdr* header = mnl_nlmsg_put_header(current_.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_MULTI;
    header->nlmsg_seq = seq_;
    auto* generic = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(header, GENL_HDRLEN));
    generic->cmd = command;
    generic->version = 1;
    return header;
  }
  void end() {
    auto* header = reinterpret_cast<nlmsghdr*>(current_.data());
    batch_.insert(batch_.end(), current_.begin(), current_.begin() + header->nlmsg_len);
  }
  void control(std::uint16_t type, int value) {
    Bytes message(NLMSG_HDRLEN + sizeof(nlmsgerr), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_type = type;
    header->nlmsg_seq = seq_;
    header->nlmsg_len = static_cast<std::uint32_t>(
        type == NLMSG_DONE ? NLMSG_HDRLEN + sizeof(int) : NLMSG_HDRLEN + sizeof(nlmsgerr));
    std::memcpy(message.data() + NLMSG_HDRLEN, &value, sizeof(value));
    batch_.insert(batch_.end(), message.begin(), message.begin() + header->nlmsg_len);
  }
  Bytes& batch() { return batch_; }

 private:
  std::uint32_t seq_;
  Bytes current_;
  Bytes batch_;
};

void putPeer(nlmsghdr* header, const Key& key, std::optional<netaddr::UDPAddr> endpoint,
             const std::vector<netaddr::Prefix>& prefixes) {
  nlattr* peer = mnl_attr_nest_start(header, 0);
  mnl_attr_put(header, WGPEER_A_PUBLIC_KEY, key.size(), key.data());
  if (endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint->port);
    std::memcpy(&address.sin_addr, endpoint->ip->bytes.data(), 4);
    mnl_attr_put(header, WGPEER_A_ENDPOINT, sizeof(address), &address);
    mnl_attr_put_u16(header, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 25);
    mnl_attr_put_u64(header, WGPEER_A_RX_BYTES, 1000);
  }
  nlattr* ips = mnl_attr_nest_start(header, WGPEER_A_ALLOWEDIPS);
  for (const netaddr::Prefix& prefix : prefixes) {
    nlattr* ip = mnl_attr_nest_start(header, 0);
    mnl_attr_put_u16(header, WGALLOWEDIP_A_FAMILY, static_cast<std::uint16_t>(prefix.ip.family));
    mnl_attr_put(header, WGALLOWEDIP_A_IPADDR, prefix.ip.family == AF_INET ? 4 : 16,
                 prefix.ip.bytes.data());
    mnl_attr_put_u8(header, WGALLOWEDIP_A_CIDR_MASK, static_cast<std::uint8_t>(prefix.bits));
    mnl_attr_nest_end(header, ip);
  }
  mnl_attr_nest_end(header, ips);
  mnl_attr_nest_end(header, peer);
}

// A device dump over three messages; the second peer's allowed IPs are cut between the second
// and the third.
Bytes deviceDump(std::uint32_t seq) {
  ReplyBuilder reply(seq);
  nlmsghdr* header = reply.begin();
  mnl_attr_put_u32(header, WGDEVICE_A_IFINDEX, 5);
  mnl_attr_put_strz(header, WGDEVICE_A_IFNAME, "wgk0");
  Key privateKey = keyOf(100);
  Key publicKey = keyOf(101);
  mnl_attr_put(header, WGDEVICE_A_PRIVATE_KEY, 32, privateKey.data());
  mnl_attr_put(header, WGDEVICE_A_PUBLIC_KEY, 32, publicKey.data());
  mnl_attr_put_u16(header, WGDEVICE_A_LISTEN_PORT, 51820);
  mnl_attr_put_u32(header, WGDEVICE_A_FWMARK, 7);
  nlattr* peers = mnl_attr_nest_start(header, WGDEVICE_A_PEERS);
  putPeer(header, keyOf(1), endpointV4(1), {v4(10, 0, 0, 1, 32)});
  mnl_attr_nest_end(header, peers);
  reply.end();

  header = reply.begin();
  mnl_attr_put_strz(header, WGDEVICE_A_IFNAME, "wgk0");
  peers = mnl_attr_nest_start(header, WGDEVICE_A_PEERS);
  putPeer(header, keyOf(2), std::nullopt, {v4(10, 0, 0, 2, 32), v6(2, 2, 128)});
  mnl_attr_nest_end(header, peers);
  reply.end();

  header = reply.begin();
  mnl_attr_put_strz(header, WGDEVICE_A_IFNAME, "wgk0");
  peers = mnl_attr_nest_start(header, WGDEVICE_A_PEERS);
  putPeer(header, keyOf(2), std::nullopt, {v4(10, 2, 0, 0, 16)});
  putPeer(header, keyOf(3), std::nullopt, {});
  mnl_attr_nest_end(header, peers);
  reply.end();
  reply.control(NLMSG_DONE, 0);
  return reply.batch();
}

Result<ReplyStatus> parseDump(const Bytes& batch, std::uint32_t seq, DeviceDumpParser& parser) {
  return walkReplies(batch, seq, [&](const nlmsghdr& message) { return parser.add(message); });
}

TEST(KernelDeviceDump, AllMessagesAreReadAndTheFragmentsOfAPeerMerged) {
  const Bytes batch = deviceDump(9);
  DeviceDumpParser parser;
  auto status = parseDump(batch, 9, parser);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(status->finished);
  EXPECT_EQ(status->kernelError, 0);
  const Device& device = parser.device();
  EXPECT_EQ(device.name, "wgk0");
  EXPECT_EQ(device.privateKey, keyOf(100));
  EXPECT_EQ(device.publicKey, keyOf(101));
  EXPECT_EQ(device.listenPort, 51820);
  EXPECT_EQ(device.firewallMark, 7);
  ASSERT_EQ(device.peers.size(), 3u);
  EXPECT_EQ(device.peers[0].publicKey, keyOf(1));
  EXPECT_EQ(device.peers[0].endpoint, endpointV4(1));
  EXPECT_EQ(device.peers[0].persistentKeepaliveSeconds, 25);
  EXPECT_EQ(device.peers[0].allowedIPs, std::vector{v4(10, 0, 0, 1, 32)});
  EXPECT_EQ(device.peers[1].publicKey, keyOf(2));
  EXPECT_FALSE(device.peers[1].endpoint.has_value());
  EXPECT_EQ(device.peers[1].allowedIPs,
            (std::vector{v4(10, 0, 0, 2, 32), v6(2, 2, 128), v4(10, 2, 0, 0, 16)}));
  EXPECT_EQ(device.peers[2].publicKey, keyOf(3));
  EXPECT_TRUE(device.peers[2].allowedIPs.empty());
}

TEST(KernelDeviceDump, AMessageCutShortIsAnErrorAtEveryLength) {
  const Bytes batch = deviceDump(9);
  for (std::size_t length = 0; length < batch.size(); ++length) {
    DeviceDumpParser parser;
    Bytes cut(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(length));
    auto status = parseDump(cut, 9, parser);
    // Cut at a message boundary the batch is merely unfinished; anywhere else it is an error.
    EXPECT_TRUE(!status.ok() || !status->finished) << "length " << length;
  }
}

TEST(KernelDeviceDump, BadLengthsInsideAMessageAreErrors) {
  const Bytes batch = deviceDump(9);
  // Raise each 16-bit attribute length in the first message by 4 in turn; every change is either
  // caught or stays within the message, and nothing reads outside the buffer.
  const auto* first = reinterpret_cast<const nlmsghdr*>(batch.data());
  int errors = 0;
  for (std::size_t offset = NLMSG_HDRLEN + GENL_HDRLEN; offset + 2 <= first->nlmsg_len;
       offset += 2) {
    Bytes changed(batch);
    std::uint16_t length;
    std::memcpy(&length, changed.data() + offset, 2);
    length = static_cast<std::uint16_t>(length + 4);
    std::memcpy(changed.data() + offset, &length, 2);
    DeviceDumpParser parser;
    auto status = parseDump(changed, 9, parser);
    if (!status.ok()) ++errors;
  }
  EXPECT_GT(errors, 10);
}

struct ControlCase {
  const char* what;
  std::uint16_t type;
  int value;
  bool finished;
  int kernelError;
};

class KernelReplies : public ::testing::TestWithParam<ControlCase> {};

TEST_P(KernelReplies, ControlMessagesEndTheAnswer) {
  ReplyBuilder reply(4);
  reply.control(GetParam().type, GetParam().value);
  auto status = walkReplies(reply.batch(), 4, [](const nlmsghdr&) { return success(); });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->finished, GetParam().finished) << GetParam().what;
  EXPECT_EQ(status->kernelError, GetParam().kernelError) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelReplies,
    ::testing::Values(ControlCase{"acknowledgement", NLMSG_ERROR, 0, true, 0},
                      ControlCase{"no such device", NLMSG_ERROR, -ENODEV, true, ENODEV},
                      ControlCase{"not wireguard", NLMSG_ERROR, -EOPNOTSUPP, true, EOPNOTSUPP},
                      ControlCase{"end of dump", NLMSG_DONE, 0, true, 0},
                      ControlCase{"dump failed", NLMSG_DONE, -ENOMEM, true, ENOMEM},
                      ControlCase{"no-op", NLMSG_NOOP, 0, false, 0},
                      // Found by fuzzing: negating the smallest int overflowed.
                      ControlCase{"error INT_MIN", NLMSG_ERROR, std::numeric_limits<int>::min(),
                                  true, EPROTO},
                      ControlCase{"dump failed INT_MIN", NLMSG_DONE,
                                  std::numeric_limits<int>::min(), true, EPROTO}));

// Found by fuzzing: a length of 2 GiB or more passed libmnl's signed length check and sent the
// walk outside the buffer.
TEST(KernelReplies, MessageLengthsBeyondTheBatchAreTruncationErrors) {
  for (std::uint32_t length : {0x80000000u, 0xfffffff0u, 0xffffffffu}) {
    ReplyBuilder reply(4);
    reply.control(NLMSG_DONE, 0);
    Bytes batch = reply.batch();
    auto* header = reinterpret_cast<nlmsghdr*>(batch.data());
    header->nlmsg_len = length;
    int seen = 0;
    auto status = walkReplies(batch, 4, [&](const nlmsghdr&) {
      ++seen;
      return success();
    });
    EXPECT_FALSE(status.ok()) << "length " << length;
    EXPECT_EQ(seen, 0);
  }
}

TEST(KernelReplies, MessagesOfAnEarlierRequestAreSkipped) {
  ReplyBuilder stale(3);
  stale.begin();
  stale.end();
  stale.control(NLMSG_DONE, 0);
  int seen = 0;
  auto status = walkReplies(stale.batch(), 4, [&](const nlmsghdr&) {
    ++seen;
    return success();
  });
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->finished);
  EXPECT_EQ(seen, 0);
}

TEST(KernelReplies, AnInterruptedDumpIsReported) {
  ReplyBuilder reply(4);
  nlmsghdr* header = reply.begin();
  header->nlmsg_flags |= NLM_F_DUMP_INTR;
  reply.end();
  reply.control(NLMSG_DONE, 0);
  DeviceDumpParser parser;
  auto status = parseDump(reply.batch(), 4, parser);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->interrupted);
}

TEST(KernelReplies, AnErrorMessageTooShortIsAnError) {
  ReplyBuilder reply(4);
  reply.control(NLMSG_ERROR, -ENODEV);
  Bytes& batch = reply.batch();
  reinterpret_cast<nlmsghdr*>(batch.data())->nlmsg_len = NLMSG_HDRLEN + 4;
  batch.resize(NLMSG_HDRLEN + 4);
  auto status = walkReplies(batch, 4, [](const nlmsghdr&) { return success(); });
  EXPECT_FALSE(status.ok());
}

TEST(KernelFamily, TheIdIsReadFromTheControllerReply) {
  ReplyBuilder reply(1);
  nlmsghdr* header = reply.begin(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY);
  mnl_attr_put_strz(header, CTRL_ATTR_FAMILY_NAME, "wireguard");
  mnl_attr_put_u16(header, CTRL_ATTR_FAMILY_ID, 32);
  reply.end();
  reply.control(NLMSG_ERROR, 0);
  std::optional<std::uint16_t> id;
  auto status = walkReplies(reply.batch(), 1, [&](const nlmsghdr& message) -> Status {
    auto parsed = parseFamilyId(message);
    if (!parsed.ok()) return parsed.error();
    id = *parsed;
    return success();
  });
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->finished);
  EXPECT_EQ(id, 32);
}

TEST(KernelFamily, TheRequestNamesTheFamily) {
  Bytes request = encodeGetFamily("wireguard");
  const auto* header = reinterpret_cast<const nlmsghdr*>(request.data());
  EXPECT_EQ(header->nlmsg_type, GENL_ID_CTRL);
  EXPECT_EQ(header->nlmsg_len, request.size());
  EXPECT_NE(std::string(request.begin(), request.end()).find("wireguard"), std::string::npos);
}

}  // namespace
}  // namespace mesh::wgctrl::netlink
