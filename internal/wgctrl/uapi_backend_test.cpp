// The client against real wireguard-go interfaces, read back both with the client's own look-up
// and with `wg show dump`.
#include "wgctrl/uapi_backend.h"
#include "support/host.h"
#include "support/test_keys.h"
#include "support/wg_dump.h"
#include "support/wgctrl_values.h"
#include "support/wireguard_go.h"
#include "wgctrl/uapi_protocol.h"
#include "wgctrl/wgctrl.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

namespace mesh::wgctrl {
namespace {

using testsupport::testKey;
using testsupport::TestNamespace;
using testsupport::uniqueInterfaceName;
using testsupport::wgShowDump;
using testsupport::WireGuardGo;

// Applies the Curve25519 private key rule: the lowest three bits of the first byte are cleared,
// and in the last byte the top bit is cleared and the one below it set. A last byte of 255 becomes
// 127, and 0 becomes 64. Tests clamp the key before sending it, so the value read back can be
// compared exactly.
Key clamped(Key key) {
  key[0] &= 248;
  key[31] = static_cast<std::uint8_t>((key[31] & 127) | 64);
  return key;
}

using testsupport::endpoint;
using testsupport::prefix;

// The implementation reports peers in an order of its own (not the order they were added in), so
// tests find them by key.
const Peer* findPeer(const Device& device, const Key& key) {
  // The result points into the device passed in and is valid only as long as its peer list is;
  // null means the key is absent.
  for (const Peer& peer : device.peers) {
    if (peer.publicKey == key) return &peer;
  }
  return nullptr;
}
// The same search over the output of the wg tool, so both views of a device can be checked peer by
// peer.
const testsupport::DumpPeer* findPeer(const testsupport::Dump& dump, const Key& key) {
  for (const auto& peer : dump.peers) {
    if (peer.publicKey == key) return &peer;
  }
  return nullptr;
}

// Peer i: an IPv4 endpoint in 198.18.0.0/15 and the allowed IP 10.x.y.z/32, keepalive 25.
PeerConfig numberedPeer(std::uint32_t i) {
  PeerConfig peer;
  // The offset keeps peer keys apart from the small seeds the tests use for private keys and
  // hand-made peers.
  peer.publicKey = testKey(1000 + i);
  peer.endpoint = endpoint(fmt::format("198.18.{}.{}", i / 250, i % 250 + 1), 51820);
  peer.persistentKeepaliveSeconds = 25;
  // The index is spread over three octets, so each peer has an address of its own: 9999 gives
  // 10.0.39.15. Overlap would matter, because WireGuard moves an allowed IP to the last peer that
  // claims it.
  peer.allowedIPs = {prefix(fmt::format("10.{}.{}.{}/32", i >> 16, (i >> 8) & 255, i & 255))};
  return peer;
}

// Gives each test a fresh network namespace and an open client. The tests start their own
// wireguard-go interface in that namespace, so one test's devices do not carry over to the next.
class UserspaceDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body.
    ASSERT_TRUE(ns_.ok()) << "cannot make a network namespace";
    auto opened = Client::open();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    client_ = std::move(*opened);
  }
  void TearDown() override {
    // TearDown() runs even when SetUp() failed, in which case there may be no client to close.
    if (client_) {
      EXPECT_TRUE(client_->close().ok());
    }
  }

  TestNamespace ns_;
  std::unique_ptr<Client> client_;
};

// Sends one config and checks it through two independent readers, so a mistake made alike in the
// client's writing and parsing would still show up against the wg tool.
TEST_F(UserspaceDeviceTest, SetsPrivateKeyAndOnePeerAsBothReadersSee) {
  WireGuardGo wg(ns_, uniqueInterfaceName());
  ASSERT_TRUE(wg.ready()) << wg.startError();
  Config config;
  config.privateKey = clamped(testKey(1));
  config.peers = {numberedPeer(0)};
  auto configured = client_->configureDevice(wg.name(), config);
  ASSERT_TRUE(configured.ok()) << configured.error().message();

  // wireguard-go binds its UDP port when it sees the link come up, a moment after the launcher
  // returns: both readers are compared once the port is there.
  auto shownFirst = wgShowDump(wg.name());
  // Waits at most 100 times 50 milliseconds, about five seconds. A failed dump ends the loop at
  // once and is reported by the assertion after it.
  for (int attempt = 0; attempt < 100 && shownFirst.ok() && shownFirst->listenPort == 0;
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shownFirst = wgShowDump(wg.name());
  }
  ASSERT_TRUE(shownFirst.ok()) << shownFirst.error().message();

  auto device = client_->device(wg.name());
  ASSERT_TRUE(device.ok()) << device.error().message();
  EXPECT_EQ(device->name, wg.name());
  EXPECT_EQ(device->privateKey, clamped(testKey(1)));
  ASSERT_EQ(device->peers.size(), 1u);
  EXPECT_EQ(device->peers[0].publicKey, testKey(1000));
  EXPECT_EQ(device->peers[0].endpoint, endpoint("198.18.0.1", 51820));
  EXPECT_EQ(device->peers[0].persistentKeepaliveSeconds, 25);
  EXPECT_EQ(device->peers[0].allowedIPs, std::vector{prefix("10.0.0.0/32")});

  // Dumped again after the client's look-up, so that both readers describe the device with its
  // port already bound.
  auto shown = wgShowDump(wg.name());
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  const testsupport::Dump& dump = *shown;
  EXPECT_EQ(dump.privateKey, clamped(testKey(1)));
  // The config sets neither the public key nor the port. The implementation produces both, so the
  // only possible check is that the two readers agree.
  EXPECT_EQ(device->publicKey, dump.publicKey);
  EXPECT_EQ(device->listenPort, dump.listenPort);
  ASSERT_EQ(dump.peers.size(), 1u);
  EXPECT_EQ(dump.peers[0].publicKey, testKey(1000));
  EXPECT_EQ(dump.peers[0].endpoint, "198.18.0.1:51820");
  EXPECT_EQ(dump.peers[0].allowedIPs, "10.0.0.0/32");
  EXPECT_EQ(dump.peers[0].keepalive, "25");
}

// Covers the edges of the optional settings: both address families, keepalive at 0 and at its
// 16-bit maximum, and a peer with nothing but a key.
TEST_F(UserspaceDeviceTest, ThreePeersKeepTheirOrderEndpointsAndNetworks) {
  WireGuardGo wg(ns_, uniqueInterfaceName());
  ASSERT_TRUE(wg.ready()) << wg.startError();
  PeerConfig v4;
  v4.publicKey = testKey(11);
  v4.endpoint = endpoint("192.0.2.7", 443);
  v4.persistentKeepaliveSeconds = 0;
  // Host bits are masked on storage.
  v4.allowedIPs = {prefix("10.1.0.0/16"), prefix("10.2.3.0/24")};
  PeerConfig v6;
  v6.publicKey = testKey(12);
  v6.endpoint = endpoint("2001:db8::5", 51820);
  v6.persistentKeepaliveSeconds = 65535;
  v6.allowedIPs = {prefix("fd00:1::/64")};
  PeerConfig bare;  // no endpoint, no keepalive, no networks
  bare.publicKey = testKey(13);
  Config config;
  config.peers = {v4, v6, bare};
  auto configured = client_->configureDevice(wg.name(), config);
  ASSERT_TRUE(configured.ok()) << configured.error().message();

  auto device = client_->device(wg.name());
  ASSERT_TRUE(device.ok()) << device.error().message();
  // No private key was configured, and the client must report that as an absent value, not as a
  // key.
  EXPECT_FALSE(device->privateKey.has_value());
  ASSERT_EQ(device->peers.size(), 3u);
  const Peer* first = findPeer(*device, v4.publicKey);
  const Peer* second = findPeer(*device, v6.publicKey);
  const Peer* third = findPeer(*device, bare.publicKey);
  // Stops here if a peer is missing, since the checks below dereference all three pointers.
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->endpoint, endpoint("192.0.2.7", 443));
  EXPECT_EQ(first->persistentKeepaliveSeconds, 0);
  // Compared as whole lists, so the order of the networks counts as well as their values.
  EXPECT_EQ(first->allowedIPs, v4.allowedIPs);
  EXPECT_EQ(second->endpoint, endpoint("2001:db8::5", 51820));
  EXPECT_EQ(second->persistentKeepaliveSeconds, 65535);
  EXPECT_EQ(second->allowedIPs, v6.allowedIPs);
  EXPECT_FALSE(third->endpoint.has_value());
  EXPECT_TRUE(third->allowedIPs.empty());

  auto shown = wgShowDump(wg.name());
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  const testsupport::Dump& dump = *shown;
  ASSERT_EQ(dump.peers.size(), 3u);
  const auto* firstShown = findPeer(dump, v4.publicKey);
  const auto* secondShown = findPeer(dump, v6.publicKey);
  const auto* thirdShown = findPeer(dump, bare.publicKey);
  ASSERT_TRUE(firstShown && secondShown && thirdShown);
  EXPECT_EQ(firstShown->endpoint, "192.0.2.7:443");
  EXPECT_EQ(firstShown->allowedIPs, "10.1.0.0/16,10.2.3.0/24");
  // The client reports a disabled keepalive as 0, while the wg tool prints a word for it.
  EXPECT_EQ(firstShown->keepalive, "off");
  // IPv6 endpoints are printed in brackets to keep the port separate from the address.
  EXPECT_EQ(secondShown->endpoint, "[2001:db8::5]:51820");
  EXPECT_EQ(secondShown->allowedIPs, "fd00:1::/64");
  EXPECT_EQ(secondShown->keepalive, "65535");
  EXPECT_EQ(thirdShown->endpoint, "(none)");
  EXPECT_EQ(thirdShown->allowedIPs, "(none)");
}

// Applies three configs in turn to one device. It starts with peers 0, 1 and 2; the second config
// leaves 1 and 2, with a new network for 1; the third leaves peer 5 alone.
TEST_F(UserspaceDeviceTest, FlagsReplaceAndRemoveWhatIsThere) {
  WireGuardGo wg(ns_, uniqueInterfaceName());
  ASSERT_TRUE(wg.ready()) << wg.startError();
  Config first;
  first.peers = {numberedPeer(0), numberedPeer(1), numberedPeer(2)};
  ASSERT_TRUE(client_->configureDevice(wg.name(), first).ok());

  Config second;
  PeerConfig removed = numberedPeer(0);
  removed.remove = true;
  PeerConfig renumbered = numberedPeer(1);
  // Without this flag the new network would be added to the peer's old one instead of taking its
  // place.
  renumbered.replaceAllowedIPs = true;
  renumbered.allowedIPs = {prefix("10.9.9.9/32")};
  PeerConfig unknown = numberedPeer(7);
  unknown.updateOnly = true;  // not there yet, so not created
  second.peers = {removed, renumbered, unknown};
  auto configured = client_->configureDevice(wg.name(), second);
  ASSERT_TRUE(configured.ok()) << configured.error().message();

  auto device = client_->device(wg.name());
  ASSERT_TRUE(device.ok()) << device.error().message();
  // Three peers less the removed one makes two; a third would mean that update-only had created
  // peer 7.
  ASSERT_EQ(device->peers.size(), 2u);
  const Peer* renumberedNow = findPeer(*device, numberedPeer(1).publicKey);
  ASSERT_NE(renumberedNow, nullptr);
  EXPECT_EQ(renumberedNow->allowedIPs, std::vector{prefix("10.9.9.9/32")});
  // The second config does not mention peer 2. Since replacePeers was not set, it must survive.
  EXPECT_NE(findPeer(*device, numberedPeer(2).publicKey), nullptr);

  Config third;
  // Drops every peer not listed in this config, so peers 1 and 2 go without being named.
  third.replacePeers = true;
  third.listenPort = 0;  // a fresh random port
  third.peers = {numberedPeer(5)};
  ASSERT_TRUE(client_->configureDevice(wg.name(), third).ok());
  auto shown = wgShowDump(wg.name());
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  const testsupport::Dump& dump = *shown;
  ASSERT_EQ(dump.peers.size(), 1u);
  EXPECT_EQ(dump.peers[0].publicKey, numberedPeer(5).publicKey);
}

// With this many peers the reply is far larger than the backend's 64 KiB read chunk, so the test
// also exercises the growing reply buffer and the search for the reply's end across many reads.
TEST_F(UserspaceDeviceTest, TenThousandPeersInOneRequest) {
  WireGuardGo wg(ns_, uniqueInterfaceName());
  ASSERT_TRUE(wg.ready()) << wg.startError();
  constexpr std::uint32_t kPeers = 10000;
  Config config;
  config.privateKey = clamped(testKey(2));
  for (std::uint32_t i = 0; i < kPeers; ++i) config.peers.push_back(numberedPeer(i));
  auto configured = client_->configureDevice(wg.name(), config);
  ASSERT_TRUE(configured.ok()) << configured.error().message();

  auto device = client_->device(wg.name());
  ASSERT_TRUE(device.ok()) << device.error().message();
  auto shown = wgShowDump(wg.name());
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  const testsupport::Dump& dump = *shown;
  // Equal counts, together with every expected key being found below, show that there are no extra
  // and no duplicate peers.
  ASSERT_EQ(device->peers.size(), kPeers);
  ASSERT_EQ(dump.peers.size(), kPeers);
  // The implementation reports peers in an order of its own: compare by key.
  std::map<Key, const Peer*> looked;
  // The maps hold pointers into the two peer lists, which must stay unchanged while the maps are
  // in use. They also spare a linear search for each of the 10000 peers.
  for (const Peer& peer : device->peers) looked[peer.publicKey] = &peer;
  std::map<Key, const testsupport::DumpPeer*> byKey;
  for (const auto& peer : dump.peers) byKey[peer.publicKey] = &peer;
  for (std::uint32_t i = 0; i < kPeers; ++i) {
    const PeerConfig expected = numberedPeer(i);
    auto found = looked.find(expected.publicKey);
    ASSERT_NE(found, looked.end()) << i;
    EXPECT_EQ(found->second->endpoint, expected.endpoint) << i;
    EXPECT_EQ(found->second->persistentKeepaliveSeconds, 25) << i;
    EXPECT_EQ(found->second->allowedIPs, expected.allowedIPs) << i;
    auto dumped = byKey.find(expected.publicKey);
    ASSERT_NE(dumped, byKey.end()) << i;
    // The dump holds text, so the expected values are formatted before they are compared.
    EXPECT_EQ(dumped->second->endpoint, uapi::formatEndpoint(*expected.endpoint)) << i;
    EXPECT_EQ(dumped->second->allowedIPs, netaddr::toString(expected.allowedIPs[0])) << i;
  }
}

// Looking up and configuring a device that nobody serves must give the same error, and configuring
// must not create one.
TEST_F(UserspaceDeviceTest, AbsentDeviceIsNotFound) {
  std::string name = uniqueInterfaceName();
  auto device = client_->device(name);
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().message(), "file does not exist");
  auto configured = client_->configureDevice(name, Config{});
  ASSERT_FALSE(configured.ok());
  EXPECT_EQ(configured.error().message(), "file does not exist");
  // An empty name and one containing a slash cannot belong to a device. The backend counts them as
  // absent before it opens a socket, so the second cannot reach outside the socket directory.
  EXPECT_EQ(client_->device("").error().message(), "file does not exist");
  EXPECT_EQ(client_->device("../" + name).error().message(), "file does not exist");
}

TEST_F(UserspaceDeviceTest, StaleSocketIsNotFound) {
  // What an implementation killed by SIGKILL leaves behind: a socket file nobody listens on.
  std::string name = uniqueInterfaceName();
  ::mkdir("/var/run/wireguard", 0755);
  // Only bind() is called on this socket, never listen(). Binding creates the file, and closing
  // the descriptor does not remove it, so a later connect is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = testsupport::socketPath(name);
  // The structure was zeroed and the copy stops one byte short of its end, so the path is always
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
      << std::strerror(errno);
  ::close(fd);

  // The result is stored and the file deleted before anything is asserted, so a failing check
  // leaves no stale socket behind.
  auto device = client_->device(name);
  ::unlink(path.c_str());
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().message(), "file does not exist");
}

// Talks to the backend directly, where absence is not an error: a look-up succeeds with an empty
// value and a configuration succeeds with false. The process id keeps the directory name from
// matching one left by another run.
TEST(UserspaceBackendTest, MissingSocketDirectoryMeansNoDevices) {
  auto backend =
      detail::openUserspaceBackend(fmt::format("/tmp/uapi-test-no-such-dir-{}", ::getpid()));
  auto device = backend->device("wg0");
  ASSERT_TRUE(device.ok()) << device.error().message();
  EXPECT_FALSE(device->has_value());
  auto configured = backend->configureDevice("wg0", Config{});
  ASSERT_TRUE(configured.ok()) << configured.error().message();
  EXPECT_FALSE(*configured);
}

// The value 70000 does not fit in 16 bits. The netlink builder would refuse it locally, but here
// the request goes out and the refusal comes from the device, as errno -22, which is EINVAL.
TEST_F(UserspaceDeviceTest, RefusedKeepaliveNamesTheErrno) {
  WireGuardGo wg(ns_, uniqueInterfaceName());
  ASSERT_TRUE(wg.ready()) << wg.startError();
  PeerConfig peer = numberedPeer(0);
  peer.persistentKeepaliveSeconds = 70000;
  Config config;
  config.peers = {peer};
  auto configured = client_->configureDevice(wg.name(), config);
  ASSERT_FALSE(configured.ok());
  EXPECT_EQ(configured.error().message(),
            fmt::format("user-space device {}: configuration refused: errno=-22", wg.name()));
}

TEST_F(UserspaceDeviceTest, RefusalEarlyInALargeRequestIsStillRead) {
  // The implementation stops reading at the bad endpoint and closes; the rest of the request
  // meets a closed socket, and the errno reply must still arrive.
  WireGuardGo wg(ns_, uniqueInterfaceName());
  ASSERT_TRUE(wg.ready()) << wg.startError();
  PeerConfig bad = numberedPeer(0);
  bad.endpoint->ip.reset();  // ":51820", no address
  Config config;
  config.peers = {bad};
  // Nearly 20000 further peers follow the bad one, so that much of the request is still unsent
  // when the other side closes. The backend then takes the broken pipe as the end of writing and
  // goes on to read the reply.
  for (std::uint32_t i = 1; i < 20000; ++i) config.peers.push_back(numberedPeer(i));
  auto configured = client_->configureDevice(wg.name(), config);
  ASSERT_FALSE(configured.ok());
  // The exact number is left open; what matters is that the device's own refusal arrives instead
  // of a send error.
  EXPECT_NE(configured.error().message().find("configuration refused: errno="), std::string::npos)
      << configured.error().message();
  // An errno of 0 would stand for success, so it must not appear in a refusal.
  EXPECT_EQ(configured.error().message().find("errno=0"), std::string::npos);

  // The device still answers afterwards.
  EXPECT_TRUE(client_->device(wg.name()).ok());
}

}  // namespace
}  // namespace mesh::wgctrl
