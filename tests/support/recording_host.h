// A host for in-process tests of the client: a device-configuration client and a command runner
// that write every request they get, as text, into one journal shared by both, in the order the
// client made them. The devices behave just enough like a real host for the handlers' next steps:
// `ip link add NAME type wireguard` makes a device, a device request changes it, a lookup reports
// it.
//
// Journal lines, one for each command line, device lookup and device request, in order:
//   $ ip link add wg0 type wireguard     a command line, its words joined by spaces
//   get wg0                              a device lookup
//   set wg0 private-key-of <hex>         a device request with the fields it sets (listen-port,
//                                        fwmark, replace-peers); the private key is written as
//                                        its public key, which the test knows
//     peer <hex> endpoint 192.0.2.7:51820 persistent-keepalive 25 allowed-ips 10.0.0.3/32
//                                        each peer of that request, on a line of its own after it
//                                        (remove, update-only, preshared-key and
//                                        replace-allowed-ips when set; "(none)" for no allowed IP)
//   close                                the device-configuration client closed
// Reads of the host's networks change nothing and are not written: they give what setNetworks
// set last (no address, route or DNS server at first).
#pragma once

#include "client/client.h"
#include "wgctrl/wgctrl.h"

#include <memory>
#include <string>
#include <vector>

namespace mesh::client::recording {

class RecordingHost {
 public:
  RecordingHost();

  // The doors to hand to New. They share this host's state and may outlive it.
  Host doors();

  // What the client asked of the host so far, and forgetting it.
  std::vector<std::string> journal() const;
  void clearJournal();

  // A WireGuard device that exists before the client looks for it.
  void addDevice(const std::string& name);
  // What reads of the host's networks give from now on.
  void setNetworks(HostNetworks networks);
  // From now on, the command line `line` (words joined by spaces) fails with `error`.
  void failCommand(const std::string& line, const std::string& error);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mesh::client::recording
