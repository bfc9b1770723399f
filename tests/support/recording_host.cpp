/*
 * Imitates a machine's WireGuard devices, command runner and network reader in memory, and logs
 * what it is asked. The client in doors() and both lambdas hold a shared pointer to one State, so
 * a change made through one door shows in the others and in the test's own calls. Each entry point
 * takes the state's mutex once and the text helpers take no lock, which matters because the mutex
 * is not recursive. Commands and device requests are journalled before their outcome is decided,
 * so failed ones appear too.
 */
#include "support/recording_host.h"

#include "client/keys.h"
#include "netaddr/netaddr.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace mesh::client::recording {

struct RecordingHost::State {
  std::mutex mu;  // the client's tasks and the test may all reach the host
  std::vector<std::string> journal;
  std::map<std::string, wgctrl::Device> devices;
  // Keyed by the words joined with spaces, without the "$ " that the journal puts in front.
  std::map<std::string, std::string> failures;  // command line → its error text
  HostNetworks networks;
};

namespace {

// Two lowercase digits a byte, high half first, so byte 10 becomes "0a" and the text has a fixed
// length.
std::string hex(const wgctrl::Key& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : key) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string allowedIPsText(const std::vector<netaddr::Prefix>& allowedIPs) {
  if (allowedIPs.empty()) {
    return "(none)";
  }
  std::string text;
  for (const netaddr::Prefix& prefix : allowedIPs) {
    if (!text.empty()) text += ',';
    text += netaddr::toString(prefix);
  }
  return text;
}

// An optional field is written when it is present, whatever its value: a keepalive of 0 still
// gives " persistent-keepalive 0". For a preshared key only its presence is noted. The field order
// is fixed, since tests compare whole lines.
std::string peerLine(const wgctrl::PeerConfig& peer) {
  std::string line = "  peer " + hex(peer.publicKey);
  if (peer.remove) line += " remove";
  if (peer.updateOnly) line += " update-only";
  if (peer.presharedKey) line += " preshared-key";
  if (peer.endpoint) line += " endpoint " + netaddr::toString(*peer.endpoint);
  if (peer.persistentKeepaliveSeconds) {
    line += " persistent-keepalive " + std::to_string(*peer.persistentKeepaliveSeconds);
  }
  if (peer.replaceAllowedIPs) line += " replace-allowed-ips";
  return line + " allowed-ips " + allowedIPsText(peer.allowedIPs);
}

std::string deviceLine(std::string_view name, const wgctrl::Config& config) {
  std::string line = "set " + std::string(name);
  if (config.privateKey) {
    // A private key from which no public key can be derived still gives a journal line, with
    // "<invalid>" in place of the hex.
    auto publicKey = publicKeyOf(*config.privateKey);
    line += " private-key-of " + (publicKey.ok() ? hex(*publicKey) : "<invalid>");
  }
  if (config.listenPort) line += " listen-port " + std::to_string(*config.listenPort);
  if (config.firewallMark) line += " fwmark " + std::to_string(*config.firewallMark);
  if (config.replacePeers) line += " replace-peers";
  return line;
}

// What a device does with a request's peer, as far as a lookup afterwards shows it.
void applyPeer(wgctrl::Device& device, const wgctrl::PeerConfig& change) {
  // The caller must hold the state's mutex. Peers are matched by public key alone, and removal
  // comes first: the request's other fields are then ignored, and removing an unknown peer does
  // nothing.
  auto known = std::find_if(device.peers.begin(), device.peers.end(),
                            [&](const wgctrl::Peer& p) { return p.publicKey == change.publicKey; });
  if (change.remove) {
    if (known != device.peers.end()) device.peers.erase(known);
    return;
  }
  if (known == device.peers.end()) {
    if (change.updateOnly) return;
    // The iterator that insert returns must be kept: the old one was the end position, and growing
    // the vector may move its elements.
    known = device.peers.insert(device.peers.end(), wgctrl::Peer{change.publicKey, {}, 0, {}});
  }
  if (change.endpoint) known->endpoint = change.endpoint;
  if (change.persistentKeepaliveSeconds) {
    known->persistentKeepaliveSeconds = *change.persistentKeepaliveSeconds;
  }
  if (change.replaceAllowedIPs) known->allowedIPs.clear();
  known->allowedIPs.insert(known->allowedIPs.end(), change.allowedIPs.begin(),
                           change.allowedIPs.end());
}

class RecordingDevices final : public wgctrl::Client {
 public:
  explicit RecordingDevices(std::shared_ptr<RecordingHost::State> state)
      : state_(std::move(state)) {}

  Result<wgctrl::Device> device(std::string_view name) override {
    std::lock_guard lock(state_->mu);
    state_->journal.push_back("get " + std::string(name));
    auto found = state_->devices.find(std::string(name));
    if (found == state_->devices.end()) {
      return Error(std::string(wgctrl::kNotFound));
    }
    return found->second;
  }

  // The request and its peers are journalled even when the device is unknown and kNotFound is
  // returned. Of the device's own settings only the private key is stored; listen port and
  // firewall mark show up in the journal alone.
  Status configureDevice(std::string_view name, const wgctrl::Config& config) override {
    std::lock_guard lock(state_->mu);
    state_->journal.push_back(deviceLine(name, config));
    for (const wgctrl::PeerConfig& peer : config.peers) {
      state_->journal.push_back(peerLine(peer));
    }
    auto found = state_->devices.find(std::string(name));
    if (found == state_->devices.end()) {
      return Error(std::string(wgctrl::kNotFound));
    }
    wgctrl::Device& device = found->second;
    if (config.privateKey) device.privateKey = config.privateKey;
    // Must run before the peers are applied, or it would wipe them. An update-only peer in a
    // replacing request therefore finds nothing to update and is dropped.
    if (config.replacePeers) device.peers.clear();
    for (const wgctrl::PeerConfig& peer : config.peers) {
      applyPeer(device, peer);
    }
    return success();
  }

  Status close() override {
    std::lock_guard lock(state_->mu);
    state_->journal.push_back("close");
    return success();
  }

 private:
  std::shared_ptr<RecordingHost::State> state_;
};

}  // namespace

RecordingHost::RecordingHost() : state_(std::make_shared<State>()) {}

Host RecordingHost::doors() {
  Host host;
  host.devices = std::make_unique<RecordingDevices>(state_);
  // Captures the shared pointer rather than `this`, so the lambda stays usable after the
  // RecordingHost is gone.
  host.runCommand = [state = state_](std::string_view name,
                                     const std::vector<std::string>& args) -> Status {
    std::string line(name);
    for (const std::string& arg : args) {
      line += " " + arg;
    }
    std::lock_guard lock(state->mu);
    state->journal.push_back("$ " + line);
    // Looked up before the device is created, so an `ip link add` set to fail leaves no device
    // behind.
    if (auto failure = state->failures.find(line); failure != state->failures.end()) {
      return Error(failure->second);
    }
    // `ip link add NAME type wireguard` makes the device that lookups then find.
    if (args.size() == 5 && name == "ip" && args[0] == "link" && args[1] == "add" &&
        args[3] == "type" && args[4] == "wireguard") {
      // The subscript creates a missing entry; a device already there keeps its key and peers.
      state->devices[args[2]].name = args[2];
    }
    return success();
  };
  host.readNetworks = [state = state_]() -> Result<HostNetworks> {
    std::lock_guard lock(state->mu);
    return state->networks;
  };
  return host;
}

// Returns a copy made under the lock, which later requests don't change.
std::vector<std::string> RecordingHost::journal() const {
  std::lock_guard lock(state_->mu);
  return state_->journal;
}

// Devices, networks and set failures stay as they are.
void RecordingHost::clearJournal() {
  std::lock_guard lock(state_->mu);
  state_->journal.clear();
}

void RecordingHost::addDevice(const std::string& name) {
  std::lock_guard lock(state_->mu);
  state_->devices[name].name = name;
}

void RecordingHost::setNetworks(HostNetworks networks) {
  std::lock_guard lock(state_->mu);
  state_->networks = std::move(networks);
}

// The match is on the exact whole line, and a second call for the same line replaces the error
// text.
void RecordingHost::failCommand(const std::string& line, const std::string& error) {
  std::lock_guard lock(state_->mu);
  state_->failures[line] = error;
}

}  // namespace mesh::client::recording
