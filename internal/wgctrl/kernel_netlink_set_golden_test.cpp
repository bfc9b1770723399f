// The SET_DEVICE messages byte for byte: for a set of configs and message sizes, the number of
// messages, their total length and a digest of their bytes are fixed. The figures were taken from
// the encoder that built every message up front, before the builder became a cursor that yields
// one message at a time; a change of the splitting rules shows here.
#include "support/kernel_netlink_test_values.h"
#include "wgctrl/netlink_set_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::wgctrl::netlink {
namespace {

using namespace testvalues;

// The count and the total show how a split has moved, and the digest catches changed bytes that
// leave both of them alone.
struct Figures {
  std::size_t count = 0;
  std::size_t totalBytes = 0;
  std::uint64_t digest = 0;
  bool operator==(const Figures&) const = default;
};

// Used by the test framework to print both sides of a failed comparison, with the digest in hex as
// in the table below. The stream is set back to decimal so that numbers printed later are not in
// hex.
std::ostream& operator<<(std::ostream& out, const Figures& figures) {
  return out << "{" << figures.count << ", " << figures.totalBytes << ", 0x" << std::hex
             << figures.digest << std::dec << "}";
}

// FNV-1a over every message, each preceded by its length so that a moved boundary changes it too.
Figures figuresOf(const std::vector<Bytes>& messages) {
  Figures figures;
  // The usual 64-bit FNV start value. The products in mix wrap modulo 2^64, which unsigned
  // arithmetic allows and the hash relies on.
  figures.digest = 0xcbf29ce484222325ull;
  auto mix = [&](std::uint8_t byte) {
    // The byte goes in before the multiplication. The other order is plain FNV-1 and gives other
    // digests.
    figures.digest ^= byte;
    figures.digest *= 0x100000001b3ull;
  };
  for (const Bytes& message : messages) {
    ++figures.count;
    figures.totalBytes += message.size();
    // Mixes the length as four bytes, lowest first, whatever the byte order of the machine. A
    // length of 352, or 0x160, goes in as 60 01 00 00.
    for (int shift = 0; shift < 32; shift += 8)
      mix(static_cast<std::uint8_t>(message.size() >> shift));
    for (std::uint8_t byte : message) mix(byte);
  }
  return figures;
}

// A first peer with every setting and more allowed IPs than one message may hold, then a small
// second peer. This covers both the continuation of a peer and the step to the one after it.
Config overflowingPeer(std::uint32_t ipCount) {
  Config config;
  config.privateKey = numberedKey(9, 1);
  PeerConfig peer;
  peer.publicKey = numberedKey(7);
  peer.presharedKey = numberedKey(7, 3);
  peer.replaceAllowedIPs = true;
  peer.endpoint = endpointV4(7);
  peer.persistentKeepaliveSeconds = 25;
  for (std::uint32_t i = 0; i < ipCount; ++i) {
    peer.allowedIPs.push_back(i % 2 == 0 ? v6(1, i, 128)
                                         : v4(10, 1, static_cast<std::uint8_t>(i >> 8),
                                              static_cast<std::uint8_t>(i), 32));
  }
  config.peers.push_back(peer);
  PeerConfig next;
  next.publicKey = numberedKey(8);
  next.allowedIPs.push_back(v4(10, 0, 0, 8, 32));
  config.peers.push_back(next);
  return config;
}

Config someRemoved(std::uint32_t peerCount) {
  Config config = bigConfig(peerCount, 3);
  // Marks every fourth peer from the first on, 50 of them for 200 peers. Their allowed IPs stay in
  // the config, and leaving those out is up to the builder.
  for (std::size_t i = 0; i < config.peers.size(); i += 4) config.peers[i].remove = true;
  return config;
}

// The config is a function, so a large one is built when its test runs and not while the table is
// set up. The message size is the one asked for, which may lie outside what the builder accepts as
// it stands.
struct GoldenCase {
  const char* what;
  std::string name;
  std::function<Config()> config;
  std::size_t messageSize;
  Figures want;
};

// Without this the test framework would print the raw bytes of the struct as the parameter. It is
// found by argument lookup, so it has to stay in the namespace of GoldenCase.
void PrintTo(const GoldenCase& golden, std::ostream* out) { *out << golden.what; }

// The messages as the backend sends them: one next() after the other until the builder is done.
Result<std::vector<Bytes>> messagesOfTheCursor(std::string_view name, const Config& config,
                                               std::size_t messageSize) {
  // Values that can't be sent are refused here, before there is any message.
  auto builder = SetDeviceBuilder::start(kFamily, name, config, messageSize);
  if (!builder.ok()) return builder.error();
  std::vector<Bytes> messages;
  // A new builder is not finished even when the config has no peers, so the device settings still
  // go out in one message.
  while (!builder->finished()) {
    auto message = builder->next();
    // An error part of the way drops the messages gathered so far, so the caller gets the complete
    // list or none.
    if (!message.ok()) return message.error();
    messages.push_back(std::move(*message));
  }
  return messages;
}

class KernelSetDeviceGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(KernelSetDeviceGolden, TheMessagesAreTheSameByteForByte) {
  const GoldenCase& golden = GetParam();
  const Config config = golden.config();
  auto messages = messagesOfTheCursor(golden.name, config, golden.messageSize);
  ASSERT_TRUE(messages.ok()) << messages.error().message();
  // Compares all three figures at once, so a failure prints the new count, total and digest
  // together.
  EXPECT_EQ(figuresOf(*messages), golden.want);
}

// The 300-peer config runs at six sizes: at 65535 it takes 2 messages and 91580 bytes, at 256 it
// takes 545 and 128112, about 67 bytes of repeated headers, name and keys for each message more.
// The last two cases ask for sizes out of range. With 10 the messages still average 204 bytes, and
// with 1 << 20 the 281668 bytes are split in five although they would fit in one, so the builder
// brings the size into its own limits.
INSTANTIATE_TEST_SUITE_P(Cases, KernelSetDeviceGolden,
                         ::testing::Values(GoldenCase{"5000 peers",
                                                      "wgk0",
                                                      [] { return bigConfig(5000, 4); },
                                                      65535,
                                                      {16, 1044324, 0xdc11a1d3471cee6a}},
                                           GoldenCase{"300 peers at 256",
                                                      "wgk0",
                                                      [] { return bigConfig(300, 7); },
                                                      256,
                                                      {545, 128112, 0x2826bfa65f300720}},
                                           GoldenCase{"300 peers at 300",
                                                      "wgk0",
                                                      [] { return bigConfig(300, 7); },
                                                      300,
                                                      {451, 120900, 0x922443ee3c3f7de6}},
                                           GoldenCase{"300 peers at 1000",
                                                      "wgk0",
                                                      [] { return bigConfig(300, 7); },
                                                      1000,
                                                      {101, 95584, 0x5347edef79de23a3}},
                                           GoldenCase{"300 peers at 4096",
                                                      "wgk0",
                                                      [] { return bigConfig(300, 7); },
                                                      4096,
                                                      {23, 93084, 0x24ffe950b4ac6ddd}},
                                           GoldenCase{"300 peers at 8192",
                                                      "wgk0",
                                                      [] { return bigConfig(300, 7); },
                                                      8192,
                                                      {12, 92248, 0xbaec78b9a129d2d5}},
                                           GoldenCase{"300 peers at 65535",
                                                      "wgk0",
                                                      [] { return bigConfig(300, 7); },
                                                      65535,
                                                      {2, 91580, 0x614f8278b7a95d10}},
                                           GoldenCase{"overflowing peer at 4096",
                                                      "wgk0",
                                                      [] { return overflowingPeer(3000); },
                                                      4096,
                                                      {26, 104260, 0xe6683c756edbf4a1}},
                                           GoldenCase{"overflowing peer at 65535",
                                                      "wgk0",
                                                      [] { return overflowingPeer(5000); },
                                                      65535,
                                                      {3, 170420, 0x646ec504efeca6ee}},
                                           GoldenCase{"settings fill the first message",
                                                      "fifteen-letters",
                                                      settingsFillTheFirstMessage,
                                                      256,
                                                      {2, 352, 0x81cda50befb1faa0}},
                                           GoldenCase{
                                               "no peers",
                                               "wgk0",
                                               [] {
                                                 // Key, port, mark, replacePeers and no peers, in
                                                 // field order. The 92 bytes are 20 of headers, 12
                                                 // for the padded name, 36 for the key and 8 each for
                                                 // port, mark and flags.
                                                 return Config{numberedKey(5), 51820, 7, true, {}};
                                               },
                                               65535,
                                               {1, 92, 0xfeb0f4c704bf2b12}},
                                           GoldenCase{"removed peers",
                                                      "wgk0",
                                                      [] { return someRemoved(200); },
                                                      512,
                                                      {69, 32920, 0xe4cbaabdaffc1725}},
                                           GoldenCase{"size below the least",
                                                      "wgk0",
                                                      [] { return bigConfig(20, 2); },
                                                      10,
                                                      {19, 3884, 0x2221b0806ae24c6b}},
                                           GoldenCase{"size above the most",
                                                      "wgk0",
                                                      [] { return bigConfig(2000, 2); },
                                                      1 << 20,
                                                      {5, 281668, 0x73ff0241eea507a8}}));

}  // namespace
}  // namespace mesh::wgctrl::netlink
