/*
 * Checks the text protocol spoken with a user-space WireGuard implementation from both sides: what
 * the encoder writes for a configuration, how endpoints are printed and read back, where a reply
 * ends, and what the two reply parsers accept or refuse. The checks work on strings in memory,
 * with no socket or device. A message is a run of key=value lines closed by a blank line, which is
 * why the literals end in two line feeds. Refusals are tables of BadReply values run through
 * parameterized fixtures, one fixture for each parser.
 */
#include "wgctrl/uapi_protocol.h"
#include "support/test_keys.h"
#include "support/wgctrl_values.h"

#include "keys/hex.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

namespace mesh::wgctrl::uapi {
namespace {

using testsupport::endpoint;
using testsupport::filledKey;
using testsupport::prefix;

const std::string kHexZero = std::string(64, '0');
const std::string kHexAA = std::string(64, 'a');
const std::string kHexBB = std::string(64, 'b');
// Written out because the string constructor above repeats a single character, while this key
// repeats the pair 01. 32 bytes of two digits make 64 characters.
const std::string kHex01s = "0101010101010101010101010101010101010101010101010101010101010101";

// Protocol text: each line followed by a line feed.
std::string lines(std::initializer_list<std::string> each) {
  // An empty last element adds a bare line feed, the blank line that ends a message: {"errno=0",
  // ""} becomes "errno=0\n\n".
  std::string text;
  for (const auto& line : each) text += line + "\n";
  return text;
}

// The key text cases (KeyHex) are in internal/keys/hex_test.cpp.

TEST(EncodeSetRequest, EmptyConfigIsJustTheOperation) {
  // The first line feed ends the operation line and the second is the closing blank line, which is
  // written even when nothing is configured.
  EXPECT_EQ(encodeSetRequest(Config{}), "set=1\n\n");
}

// The whole text is compared, so a change of order fails as surely as a missing line. Order
// carries meaning: device keys come first, then each public_key line opens a peer, and the lines
// after it belong to that peer until the next one.
TEST(EncodeSetRequest, WritesEveryFieldThatIsSetInProtocolOrder) {
  Config config;
  config.privateKey = filledKey(0xaa);
  config.listenPort = 51820;
  config.firewallMark = 7;
  config.replacePeers = true;
  PeerConfig full;
  full.publicKey = filledKey(0xbb);
  full.remove = true;
  full.updateOnly = true;
  full.presharedKey = filledKey(0x01);
  full.endpoint = endpoint("192.0.2.1", 51820);
  full.persistentKeepaliveSeconds = 25;
  full.replaceAllowedIPs = true;
  full.allowedIPs = {prefix("10.0.0.2/32"), prefix("fd00::/64")};
  PeerConfig bare;
  bare.publicKey = filledKey(0x01);
  bare.endpoint = endpoint("2001:db8::1", 443);
  // Zero is a value that is present, so its line must be written. An encoder that tested the
  // number instead of the optional would drop it, and a keepalive could no longer be switched off.
  bare.persistentKeepaliveSeconds = 0;
  config.peers = {full, bare};

  EXPECT_EQ(encodeSetRequest(config), lines({
                                          "set=1",
                                          "private_key=" + kHexAA,
                                          "listen_port=51820",
                                          "fwmark=7",
                                          "replace_peers=true",
                                          "public_key=" + kHexBB,
                                          "remove=true",
                                          "update_only=true",
                                          "preshared_key=" + kHex01s,
                                          "endpoint=192.0.2.1:51820",
                                          "persistent_keepalive_interval=25",
                                          "replace_allowed_ips=true",
                                          "allowed_ip=10.0.0.2/32",
                                          "allowed_ip=fd00::/64",
                                          "public_key=" + kHex01s,
                                          "endpoint=[2001:db8::1]:443",
                                          "persistent_keepalive_interval=0",
                                          "",
                                      }));
}

// A false flag has no line at all, rather than one saying "=false", and an absent optional is left
// out in the same way. What remains is the operation and the key that names the peer.
TEST(EncodeSetRequest, LeavesOutFlagsThatAreOff) {
  Config config;
  PeerConfig peer;
  peer.publicKey = filledKey(0xbb);
  config.peers = {peer};
  EXPECT_EQ(encodeSetRequest(config), "set=1\npublic_key=" + kHexBB + "\n\n");
}

// 70000 does not fit in 16 bits, yet the encoder writes it unchanged and reports nothing. The
// reply parser is stricter: it refuses an interval of 65536.
TEST(EncodeSetRequest, PassesOutOfRangeValuesForTheImplementationToJudge) {
  Config config;
  PeerConfig peer;
  peer.publicKey = filledKey(0xbb);
  peer.persistentKeepaliveSeconds = 70000;
  config.peers = {peer};
  EXPECT_NE(encodeSetRequest(config).find("persistent_keepalive_interval=70000\n"),
            std::string::npos);
}

TEST(Endpoint, FormatsBothFamilies) {
  EXPECT_EQ(formatEndpoint(endpoint("192.0.2.1", 1)), "192.0.2.1:1");
  EXPECT_EQ(formatEndpoint(endpoint("fd00::1", 65535)), "[fd00::1]:65535");
  auto zoned = endpoint("fe80::1", 51820);
  // The scope is a number and is printed as one after the percent sign, inside the brackets. With
  // scope 0, as in the case before, neither the sign nor the number appears.
  zoned.ip->scopeId = 3;
  EXPECT_EQ(formatEndpoint(zoned), "[fe80::1%3]:51820");
}

// Port 0 is accepted. A numeric zone becomes the scope, while a named one such as eth0 is accepted
// but leaves the scope at 0. An IPv4 address mapped into IPv6 comes out as plain IPv4, so it
// compares equal to the same address written with dots.
TEST(Endpoint, ParsesWhatTheImplementationPrints) {
  struct Case {
    std::string text;
    std::string ip;
    std::uint16_t port;
    std::uint32_t scope;
  };
  for (const Case& c : std::vector<Case>{
           {"192.0.2.1:51820", "192.0.2.1", 51820, 0},
           {"[2001:db8::1]:0", "2001:db8::1", 0, 0},
           {"[fe80::1%7]:51820", "fe80::1", 51820, 7},
           {"[fe80::1%eth0]:51820", "fe80::1", 51820, 0},
           {"[::ffff:192.0.2.1]:1", "192.0.2.1", 1, 0},
       }) {
    auto parsed = parseEndpoint(c.text);
    // ASSERT is needed here because the lines below read through the result and its optional
    // address.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
    ASSERT_TRUE(parsed->ip.has_value());
    EXPECT_EQ(netaddr::toString(*parsed->ip), c.ip) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(parsed->ip->scopeId, c.scope) << c.text;
  }
}

TEST(Endpoint, RefusesMalformedText) {
  // Near misses of the accepted forms: 65536 is one past the largest port, signs and a trailing
  // space are not skipped, host names are not resolved, and brackets are required around IPv6 but
  // refused around IPv4. Without brackets, the last colon of an IPv6 text could belong to the
  // address or to the port.
  for (std::string text :
       {"", "192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "192.0.2.1:-1", "192.0.2.1:+1",
        "host.example:51820", "2001:db8::1:51820", "[2001:db8::1]", "[2001:db8::1:51820",
        "[192.0.2.1]:1", "[fe80::1%]:1", "[]:1", ":1", "192.0.2.1:1 "}) {
    EXPECT_FALSE(parseEndpoint(text).ok()) << text;
  }
}

// The result is the offset just past the blank line, so "errno=0\n\n" gives 7 + 2 = 9 whatever
// follows. No value means that more input is needed. In the last case the search starts at 8, yet
// the pair begins at 7, so the search has to take the byte before its start into account.
TEST(FindReplyEnd, FindsTheFirstBlankLine) {
  EXPECT_EQ(findReplyEnd("errno=0\n\n"), 9u);
  EXPECT_EQ(findReplyEnd("errno=0\n\nrest"), 9u);
  EXPECT_EQ(findReplyEnd("\n"), 1u);
  EXPECT_EQ(findReplyEnd("errno=0\n"), std::nullopt);
  EXPECT_EQ(findReplyEnd(""), std::nullopt);
  // The second line feed arrived with a later read.
  EXPECT_EQ(findReplyEnd("errno=0\n\n", 8), 9u);
}

TEST(ParseGetReply, ReadsDeviceAndPeersInOrder) {
  // Several peer lines here, such as the handshake times and byte counters, have no field in Peer;
  // they must be accepted without disturbing the fields around them. The tx_bytes value is the
  // largest that 64 bits hold.
  std::string reply = lines({
      "private_key=" + kHexZero,
      "listen_port=53805",
      "fwmark=4294967295",
      "public_key=" + kHexBB,
      "preshared_key=" + kHexZero,
      "protocol_version=1",
      "endpoint=192.0.2.1:51820",
      "last_handshake_time_sec=0",
      "last_handshake_time_nsec=0",
      "tx_bytes=18446744073709551615",
      "rx_bytes=0",
      "persistent_keepalive_interval=25",
      "allowed_ip=10.0.0.2/32",
      "allowed_ip=fd00::/64",
      "public_key=" + kHexAA,
      "persistent_keepalive_interval=0",
      "errno=0",
      "",
  });
  auto device = parseGetReply(reply);
  ASSERT_TRUE(device.ok()) << device.error().message();
  EXPECT_EQ(device->privateKey, filledKey(0));
  // The reply has no line for the device's own public key, since public_key opens a peer. The
  // parser therefore derives it from the private key.
  ASSERT_TRUE(device->publicKey.has_value());
  // X25519 of the all-zero key (clamped to 2^254), as `wg pubkey` gives it.
  EXPECT_EQ(keys::keyToHex(*device->publicKey),
            "2fe57da347cd62431528daac5fbb290730fff684afc4cfc2ed90995f58cb3b74");
  EXPECT_EQ(device->listenPort, 53805);
  // The mark is unsigned 32-bit in the text but an int in Device, so 4294967295, with all 32 bits
  // set, reads back as -1.
  EXPECT_EQ(device->firewallMark, -1);
  ASSERT_EQ(device->peers.size(), 2u);
  const Peer& first = device->peers[0];
  EXPECT_EQ(first.publicKey, filledKey(0xbb));
  EXPECT_EQ(first.endpoint, endpoint("192.0.2.1", 51820));
  EXPECT_EQ(first.persistentKeepaliveSeconds, 25);
  EXPECT_EQ(first.allowedIPs, (std::vector{prefix("10.0.0.2/32"), prefix("fd00::/64")}));
  // This peer sent no endpoint or allowed IPs, so values left over from the first peer would show
  // up here.
  const Peer& second = device->peers[1];
  EXPECT_EQ(second.publicKey, filledKey(0xaa));
  EXPECT_FALSE(second.endpoint.has_value());
  EXPECT_TRUE(second.allowedIPs.empty());
}

// Without a private_key line there is nothing to derive a public key from, so both stay empty
// rather than becoming zero keys.
TEST(ParseGetReply, FreshDevice) {
  auto device = parseGetReply("listen_port=53805\nerrno=0\n\n");
  ASSERT_TRUE(device.ok()) << device.error().message();
  EXPECT_FALSE(device->privateKey.has_value());
  EXPECT_FALSE(device->publicKey.has_value());
  EXPECT_EQ(device->listenPort, 53805);
  EXPECT_TRUE(device->peers.empty());
}

// Only the key may be unknown; the line must still have the key=value form, and its value may
// contain spaces.
TEST(ParseGetReply, IgnoresKeysOfNewerRevisions) {
  auto device = parseGetReply("listen_port=1\nsomething_new=x y z\nerrno=0\n\n");
  ASSERT_TRUE(device.ok()) << device.error().message();
  EXPECT_EQ(device->listenPort, 1);
}

// One row for either parser's table. The name becomes the suffix of the test's name, so it must be
// unique within its table and free of spaces and punctuation.
struct BadReply {
  std::string name;
  std::string reply;
  std::string error;  // a part of the error text
};

class ParseGetReplyRefuses : public testing::TestWithParam<BadReply> {};

// The error is matched by a fragment, which leaves the rest of its wording free. The second check
// looks for a run of the digit a, so a row tests for leaked key material only if its key is made
// of that digit.
TEST_P(ParseGetReplyRefuses, WithAnError) {
  auto device = parseGetReply(GetParam().reply);
  ASSERT_FALSE(device.ok());
  EXPECT_NE(device.error().message().find(GetParam().error), std::string::npos)
      << device.error().message();
  // Key material never appears in an error.
  EXPECT_EQ(device.error().message().find("aaaaaaaa"), std::string::npos);
}

// Numeric rows sit one past the limit: 65536 for 16 bits, 4294967296 for 32 and
// 18446744073709551616 for 64. CutMidLine shows that a missing end is reported before the broken
// line is judged. In OverlongLine the key x would otherwise be ignored as unknown, so the length
// alone causes the refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseGetReplyRefuses,
    testing::Values(
        BadReply{"Empty", "", "truncated"},
        BadReply{"NoBlankLine", "listen_port=1\nerrno=0\n", "truncated"},
        BadReply{"CutMidLine", "listen_port=1\nerr", "truncated"},
        BadReply{"MissingErrno", "listen_port=1\n\n", "without errno"},
        BadReply{"OnlyBlank", "\n", "without errno"},
        BadReply{"NonZeroErrno", "errno=-22\n\n", "errno=-22"},
        BadReply{"GarbageLine", "listen_port=1\nhello\nerrno=0\n\n", "line 2 is not key=value"},
        BadReply{"EmptyKey", "=1\nerrno=0\n\n", "line 1 is not key=value"},
        BadReply{"LineAfterErrno", "errno=0\nlisten_port=1\n\n", "follows errno"},
        BadReply{"DataAfterEnd", "errno=0\n\nx", "after the end"},
        BadReply{"ShortKey", "private_key=" + std::string(63, 'a') + "\nerrno=0\n\n",
                 "invalid private_key"},
        BadReply{"BadHexKey", "public_key=" + std::string(63, 'a') + "z\nerrno=0\n\n",
                 "invalid public_key"},
        BadReply{
            "BadPresharedKey",
            "public_key=" + kHexAA + "\npreshared_key=" + std::string(64, 'x') + "\nerrno=0\n\n",
            "invalid preshared_key"},
        BadReply{"HugePort", "listen_port=65536\nerrno=0\n\n", "invalid listen_port"},
        BadReply{"NegativePort", "listen_port=-1\nerrno=0\n\n", "invalid listen_port"},
        BadReply{"HugeMark", "fwmark=4294967296\nerrno=0\n\n", "invalid fwmark"},
        BadReply{"HugeCounter",
                 "public_key=" + kHexAA + "\ntx_bytes=18446744073709551616\nerrno=0\n\n",
                 "invalid tx_bytes"},
        BadReply{"HugeKeepalive",
                 "public_key=" + kHexAA + "\npersistent_keepalive_interval=65536\nerrno=0\n\n",
                 "invalid persistent_keepalive_interval"},
        BadReply{"NumberWithJunk", "listen_port=12ab\nerrno=0\n\n", "invalid listen_port"},
        BadReply{"EmptyNumber", "listen_port=\nerrno=0\n\n", "invalid listen_port"},
        BadReply{"HugeErrno", "errno=99999999999\n\n", "invalid errno"},
        BadReply{"BadEndpoint", "public_key=" + kHexAA + "\nendpoint=nowhere\nerrno=0\n\n",
                 "invalid endpoint"},
        BadReply{"BadAllowedIP", "public_key=" + kHexAA + "\nallowed_ip=10.0.0.1\nerrno=0\n\n",
                 "invalid allowed_ip"},
        BadReply{"PeerKeyBeforePeer", "allowed_ip=10.0.0.0/8\nerrno=0\n\n",
                 "before any public_key"},
        BadReply{"OverlongLine", "x=" + std::string(kMaxLineLength, 'a') + "\nerrno=0\n\n",
                 "too long"}),
    [](const testing::TestParamInfo<BadReply>& info) { return info.param.name; });

TEST(ParseSetReply, AcceptsErrnoZero) {
  auto status = parseSetReply("errno=0\n\n");
  EXPECT_TRUE(status.ok()) << status.error().message();
}

// A fixture of its own, because a parameterized test runs with every table instantiated for its
// fixture, and the two parsers judge the same reply differently.
class ParseSetReplyRefuses : public testing::TestWithParam<BadReply> {};

TEST_P(ParseSetReplyRefuses, WithAnError) {
  auto status = parseSetReply(GetParam().reply);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find(GetParam().error), std::string::npos)
      << status.error().message();
}

// A set reply may hold the errno line and nothing else, so listen_port, which a get reply may
// carry, is refused here. Any nonzero errno is a refusal, whichever its sign.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseSetReplyRefuses,
    testing::Values(BadReply{"Refused", "errno=-22\n\n", "configuration refused: errno=-22"},
                    BadReply{"PositiveErrno", "errno=5\n\n", "errno=5"},
                    BadReply{"Empty", "", "truncated"},
                    BadReply{"Truncated", "errno=0\n", "truncated"},
                    BadReply{"MissingErrno", "\n", "without errno"},
                    BadReply{"OtherKey", "listen_port=1\nerrno=0\n\n", "not errno"},
                    BadReply{"Garbage", "ok\n\n", "not key=value"},
                    BadReply{"ErrnoNotNumber", "errno=zero\n\n", "invalid errno"},
                    BadReply{"ExtraLine", "errno=0\nerrno=0\n\n", "follows errno"}),
    [](const testing::TestParamInfo<BadReply>& info) { return info.param.name; });

}  // namespace
}  // namespace mesh::wgctrl::uapi
