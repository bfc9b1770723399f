// The overlay address on the interface: which addresses are the agent's own (labelled, or added
// by this run), the move within one network that leaves exactly the new address whatever the
// host's promote_secondaries, and the others' addresses never deleted.
#include "client/client.h"
#include "logger/log.h"

#include <fmt/format.h>

#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mesh::client {
namespace {

// The label that marks the agent's IPv4 addresses on the interface, so that an agent started
// later finds the ones an earlier run left and replaces them (the kernel keeps labels as long
// as the address; iproute2 6.1 cannot set an address's protocol number).
constexpr const char* kAddressLabel = "meshagent";

std::string addressText(const HostAddress& address) {
  return fmt::format("{}/{}", netaddr::toString(address.local), address.network.bits);
}

}  // namespace

Status Client::placeOverlayAddress(const netaddr::IP& address, const HostNetworks& host) {
  const std::string wanted = netaddr::toString(address) + "/24";
  const netaddr::Prefix network = overlayNetwork(address);
  const bool labelled = address.family == AF_INET;
  // The interface's addresses as the host has them, and which of them are the agent's own: those
  // with its label, and the one this run added (on a host that does not report labels too).
  std::vector<HostAddress> present;
  for (const HostAddress& entry : host.addresses) {
    if (entry.device == interfaceName) {
      present.push_back(entry);
    }
  }
  auto isOwn = [&](const HostAddress& entry) { return entry.label == kAddressLabel; };
  std::vector<std::string> own;
  for (const HostAddress& entry : present) {
    if (isOwn(entry)) {
      own.push_back(addressText(entry));
    }
  }
  if (addedAddress && std::find(own.begin(), own.end(), *addedAddress) == own.end()) {
    own.push_back(*addedAddress);
  }
  // An address someone else put there stays theirs: it is neither labelled nor ever deleted.
  const bool othersHold = std::any_of(present.begin(), present.end(), [&](const HostAddress& e) {
    return addressText(e) == wanted && !isOwn(e);
  });
  auto remove = [&](const std::string& old) {
    auto removed = runCommand("ip", {"addr", "del", old, "dev", interfaceName});
    if (!removed.ok()) {
      log::printf("Warning: Failed to remove old IP address {}: {}", old,
                  removed.error().message());
    }
  };
  auto inNetwork = [&](const std::string& text) {
    auto prefix = netaddr::parseCIDR(text);
    return prefix.ok() && prefix->bits == network.bits && netaddr::contains(network, prefix->ip);
  };
  // The agent's old addresses in the same network go first: the new one would join them as a
  // secondary address, and a host that does not promote secondaries (the kernel's default)
  // deletes every secondary with the primary.
  bool removedInNetwork = false;
  for (const std::string& old : own) {
    if (old != wanted && inNetwork(old)) {
      remove(old);
      removedInNetwork = true;
    }
  }
  // Such a deletion may also have taken others' addresses of that network with it: they go back.
  if (removedInNetwork) {
    std::vector<HostAddress> others;
    for (const HostAddress& entry : present) {
      if (!isOwn(entry) && addressText(entry) != addedAddress && inNetwork(addressText(entry))) {
        others.push_back(entry);
      }
    }
    if (!others.empty()) {
      auto now = readNetworks();
      for (const HostAddress& entry : others) {
        const bool kept =
            now.ok() &&
            std::any_of(now->addresses.begin(), now->addresses.end(), [&](const HostAddress& e) {
              return e.device == interfaceName && addressText(e) == addressText(entry);
            });
        if (kept) continue;
        std::vector<std::string> args = {"addr", "add", addressText(entry), "dev", interfaceName};
        if (!entry.label.empty() && entry.label != interfaceName) {
          args.insert(args.end(), {"label", entry.label});
        }
        auto restored = runCommand("ip", args);
        if (!restored.ok()) {
          log::printf("Warning: Failed to restore IP address {}: {}", addressText(entry),
                      restored.error().message());
        }
      }
    }
  }
  if (othersHold) {
    addedAddress.reset();
  } else {
    // "replace" rather than "add": on every registration after the first the interface already
    // holds the address, and "add" would fail there and throw away the reply's peers.
    std::vector<std::string> args = {"addr", "replace", wanted, "dev", interfaceName};
    if (labelled) {
      args.insert(args.end(), {"label", kAddressLabel});
    }
    MESH_TRY(runCommand("ip", args));
    addedAddress = wanted;
  }
  overlay = network;
  // The agent's addresses in other networks go once the new one is in place, so that the node
  // is never without an address. Only its own: an address someone else put on the interface stays.
  for (const std::string& old : own) {
    if (old != wanted && !inNetwork(old)) {
      remove(old);
    }
  }
  return success();
}

}  // namespace mesh::client
