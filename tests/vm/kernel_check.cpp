// Runs inside the test guest, whose kernel has WireGuard, and checks the kernel backend against
// the real thing: one line "CHECK <name> PASS|FAIL ..." per check and a final
// "KERNEL-CHECK PASS|FAIL" line; the exit status is 0 only when every check passed.
//
//   wgctrl_kernel_check absent   the "wireguard" family cannot be loaded: no kernel backend
//   wgctrl_kernel_check          everything else (loads the module through the family look-up)
#include "support/host.h"
#include "support/netlink_set_encoder.h"
#include "support/peer_lists.h"
#include "support/test_keys.h"
#include "support/wg_dump.h"
#include "wgctrl/backend.h"
#include "wgctrl/netlink_set_builder.h"
#include "wgctrl/wgctrl.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace mesh::wgctrl::vm {
namespace {

using testsupport::keyToBase64;
using testsupport::makePeers;
using testsupport::parseDump;
using testsupport::shellRun;

// Counts results as they are printed; the totals decide both the closing line and the exit status,
// so a check must go through here to affect either.
class Checks {
 public:
  bool check(std::string_view name, bool passed, std::string_view detail = {}) {
    ++total_;
    if (!passed) ++failed_;
    fmt::print("CHECK {} {}{}{}\n", name, passed ? "PASS" : "FAIL", detail.empty() ? "" : " ",
               detail);
    // Flushed per check so that results already reached are not lost in the buffer if the program
    // or the guest dies later.
    std::fflush(stdout);
    return passed;
  }

  int finish() {
    fmt::print("KERNEL-CHECK {} ({} of {} passed)\n", failed_ == 0 ? "PASS" : "FAIL",
               total_ - failed_, total_);
    return failed_ == 0 ? 0 : 1;
  }

 private:
  int total_ = 0;
  int failed_ = 0;
};

std::string errorText(const Status& status) {
  return status.ok() ? "ok" : status.error().message();
}

template <typename T>
std::string errorText(const Result<T>& result) {
  return result.ok() ? "ok" : result.error().message();
}

// Standard error is merged into the output, so a failing command's own message becomes the detail
// of its check line.
bool run(Checks& checks, const std::string& command) {
  auto output = shellRun(command + " 2>&1");
  return checks.check(fmt::format("run[{}]", command), output.status == 0, output.out);
}

void checkFamilyAbsent(Checks& checks) {
  auto backend = detail::openKernelBackend();
  // A missing family is not an error: the call succeeds and yields a null backend.
  checks.check("family-absent", backend.ok() && *backend == nullptr, errorText(backend));
  auto client = Client::open();
  // The client is dereferenced next, so a failed open ends this group here.
  if (!checks.check("client-open-without-kernel", client.ok(), errorText(client))) return;
  auto device = (*client)->device("wgk0");
  checks.check("without-kernel-not-found", !device.ok() && device.error().message() == kNotFound,
               errorText(device));
}

// Takes copies because both lists are sorted before comparing: the order of allowed IPs carries no
// meaning, while a missing or duplicated prefix still makes the lists differ.
bool sameAllowedIPs(std::vector<netaddr::Prefix> a, std::vector<netaddr::Prefix> b) {
  auto order = [](const netaddr::Prefix& x, const netaddr::Prefix& y) {
    return std::tie(x.ip.family, x.ip.bytes, x.bits) < std::tie(y.ip.family, y.ip.bytes, y.bits);
  };
  std::sort(a.begin(), a.end(), order);
  std::sort(b.begin(), b.end(), order);
  return a == b;
}

// What `wg show <name> dump` lists: peer lines and allowed IPs in total; -1 peers when it
// printed no dump.
std::pair<int, int> countWithWg(const std::string& name) {
  auto dump = parseDump(shellRun("/usr/bin/wg show " + name + " dump").out);
  if (!dump.ok()) return {-1, 0};
  int allowed = 0;
  for (const auto& peer : dump->peers) {
    // The list is comma-separated, so it holds one more entry than commas: three commas mean four
    // allowed IPs. "(none)" has no comma and would count as one, hence the test.
    if (peer.allowedIPs != "(none)")
      allowed +=
          static_cast<int>(std::count(peer.allowedIPs.begin(), peer.allowedIPs.end(), ',')) + 1;
  }
  return {static_cast<int>(dump->peers.size()), allowed};
}

// Sets a key, port and mark, then reads them back twice: through the client and, for the public
// key, through the `wg` tool, so that a matching error in the client's writing and reading would
// still show.
void checkKeying(Checks& checks, Client& client) {
  Key privateKey;
  randombytes_buf(privateKey.data(), privateKey.size());
  // Clamps the key as Curve25519 prescribes: the low three bits cleared, the top bit cleared and
  // the one below it set, so a last byte of 0x00 becomes 0x40 and 0xff becomes 0x7f. The kernel
  // clamps a private key it is given, so an unclamped one would not read back equal.
  privateKey[0] &= 248;
  privateKey[31] = static_cast<std::uint8_t>((privateKey[31] & 127) | 64);
  Key publicKey;
  // The public key is never sent; the device must derive the same one from the private key.
  crypto_scalarmult_curve25519_base(publicKey.data(), privateKey.data());
  Config config;
  config.privateKey = privateKey;
  config.listenPort = 51999;
  config.firewallMark = 7;
  Status configured = client.configureDevice("wgk0", config);
  if (!checks.check("keying-set", configured.ok(), errorText(configured))) return;
  auto device = client.device("wgk0");
  if (!checks.check("keying-read", device.ok(), errorText(device))) return;
  checks.check("keying-public-key", device->publicKey == publicKey);
  checks.check("keying-private-key", device->privateKey == privateKey);
  checks.check("keying-port-and-mark", device->listenPort == 51999 && device->firewallMark == 7,
               fmt::format("port {} mark {}", device->listenPort, device->firewallMark));
  auto wgKey = shellRun("/usr/bin/wg show wgk0 public-key");
  // The tool ends its output with a newline, which has to be part of the expected text.
  checks.check("keying-wg-show", wgKey.out == keyToBase64(publicKey) + "\n");
}

// Uses a configuration too large for one netlink message, to exercise splitting on the way in and
// reassembly on the way out. With 5000 peers of 4 addresses, `wg` must report 20000 allowed IPs.
void checkManyPeers(Checks& checks, Client& client) {
  constexpr int kPeers = 5000;
  constexpr int kIPs = 4;
  const Config config = makePeers(kPeers, kIPs);
  // Encoded here only to prove that this configuration really needs several messages;
  // configureDevice below does the actual sending.
  auto messages = netlink::encodeSetDevice(1, "wgk1", config);
  checks.check("many-peers-split", messages.ok() && messages->size() > 1,
               fmt::format("{} messages", messages.ok() ? messages->size() : 0));
  Status configured = client.configureDevice("wgk1", config);
  if (!checks.check("many-peers-set", configured.ok(), errorText(configured))) return;
  auto device = client.device("wgk1");
  if (!checks.check("many-peers-read", device.ok(), errorText(device))) return;
  // The size is compared first, which keeps the indexing in the loop within both lists.
  bool complete = device->peers.size() == config.peers.size();
  std::string mismatch;
  // Peers are compared position by position, so the device must return them in the order they were
  // configured. The loop stops at the first difference, and that index is reported.
  for (std::size_t i = 0; complete && i < config.peers.size(); ++i) {
    const Peer& got = device->peers[i];
    const PeerConfig& want = config.peers[i];
    complete = got.publicKey == want.publicKey && got.endpoint == want.endpoint &&
               got.persistentKeepaliveSeconds == want.persistentKeepaliveSeconds &&
               sameAllowedIPs(got.allowedIPs, want.allowedIPs);
    if (!complete) mismatch = fmt::format("peer {} differs", i);
  }
  checks.check("many-peers-complete", complete,
               mismatch.empty() ? fmt::format("{} peers", device->peers.size()) : mismatch);
  auto [peers, allowed] = countWithWg("wgk1");
  checks.check("many-peers-wg-show", peers == kPeers && allowed == kPeers * kIPs,
               fmt::format("{} peers, {} allowed IPs", peers, allowed));

  // Replacing the peers leaves only the new one; removing it leaves none.
  Config replace;
  replace.replacePeers = true;
  replace.peers.push_back(config.peers[17]);
  replace.peers[0].replaceAllowedIPs = true;
  // Cuts the peer from four allowed IPs to one. Peer 17 is already on the device, so the check for
  // a single address also shows that its old ones were dropped.
  replace.peers[0].allowedIPs.resize(1);
  Status replaced = client.configureDevice("wgk1", replace);
  auto after = client.device("wgk1");
  checks.check("replace-peers",
               replaced.ok() && after.ok() && after->peers.size() == 1 &&
                   after->peers[0].allowedIPs.size() == 1,
               errorText(replaced));
  Config remove;
  PeerConfig gone;
  gone.publicKey = config.peers[17].publicKey;
  // Peer 17 is the only one left after the replacement, so removing it must leave an empty list.
  gone.remove = true;
  remove.peers.push_back(gone);
  Status removed = client.configureDevice("wgk1", remove);
  after = client.device("wgk1");
  checks.check("remove-peer", removed.ok() && after.ok() && after->peers.empty(),
               errorText(removed));
}

// The two layers answer differently for a device that is not WireGuard: the backend succeeds with
// an empty optional, while the client turns that into the not-found error.
void checkNotMine(Checks& checks, detail::Backend& backend, Client& client) {
  auto missing = backend.device("nosuch0");
  checks.check("missing-not-mine", missing.ok() && !missing->has_value(), errorText(missing));
  auto viaClient = client.device("nosuch0");
  checks.check("missing-not-found", !viaClient.ok() && viaClient.error().message() == kNotFound,
               errorText(viaClient));
  auto empty = backend.device("");
  checks.check("empty-name-not-mine", empty.ok() && !empty->has_value(), errorText(empty));

  // dm0 exists but is of another link type, so finding an interface by name must not be enough.
  auto dummy = backend.device("dm0");
  checks.check("dummy-not-mine", dummy.ok() && !dummy->has_value(), errorText(dummy));
  auto dummyViaClient = client.device("dm0");
  checks.check("dummy-not-found",
               !dummyViaClient.ok() && dummyViaClient.error().message() == kNotFound,
               errorText(dummyViaClient));
  Config key;
  // A zero key is still a set field, so this is a real change request rather than an empty one.
  key.privateKey = Key{};
  Status configured = client.configureDevice("dm0", key);
  checks.check("dummy-configure-not-found",
               !configured.ok() && configured.error().message() == kNotFound,
               errorText(configured));
}

// The order matters: the backend look-up comes first because it loads the module that the
// WireGuard links need, and the links must exist before any device is read. A failure in this
// set-up ends the run early, still with a closing line.
int checkAll() {
  Checks checks;
  auto backend = detail::openKernelBackend();
  if (!checks.check("family-found", backend.ok() && *backend != nullptr, errorText(backend))) {
    return checks.finish();
  }
  if (!run(checks, "/usr/sbin/ip link add wgk0 type wireguard") ||
      !run(checks, "/usr/sbin/ip link add wgk1 type wireguard") ||
      !run(checks, "/usr/sbin/ip link add dm0 type dummy")) {
    return checks.finish();
  }
  auto found = (*backend)->device("wgk0");
  // Must run before checkKeying, while wgk0 has neither a private key nor peers.
  checks.check("device-found",
               found.ok() && found->has_value() && (*found)->name == "wgk0" &&
                   !(*found)->privateKey && (*found)->peers.empty(),
               errorText(found));
  auto client = Client::open();
  if (!checks.check("client-open", client.ok(), errorText(client))) return checks.finish();

  checkNotMine(checks, **backend, **client);
  checkKeying(checks, **client);
  checkManyPeers(checks, **client);

  checks.check("close", (*client)->close().ok() && (*backend)->close().ok());
  run(checks, "/usr/sbin/ip link del wgk0");
  run(checks, "/usr/sbin/ip link del wgk1");
  run(checks, "/usr/sbin/ip link del dm0");
  return checks.finish();
}

}  // namespace
}  // namespace mesh::wgctrl::vm

int main(int argc, char** argv) {
  // Needed before the random bytes and curve functions are used. Status 2 keeps this failure apart
  // from the 1 of a failed check; a positive result only means the library was already
  // initialised.
  if (sodium_init() < 0) return 2;
  if (argc > 1 && std::string_view(argv[1]) == "absent") {
    mesh::wgctrl::vm::Checks checks;
    mesh::wgctrl::vm::checkFamilyAbsent(checks);
    return checks.finish();
  }
  return mesh::wgctrl::vm::checkAll();
}
