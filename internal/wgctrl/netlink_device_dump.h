// The kernel backend's read requests: the look-up of the generic netlink family "wireguard"
// through the controller family "nlctrl", and the GET_DEVICE dump with the parser that collects
// its messages into a device. Nothing here touches a socket.
#pragma once

#include "errors/result.h"
#include "wgctrl/netlink_attributes.h"
#include "wgctrl/wgctrl.h"

#include <cstdint>
#include <string_view>

struct nlmsghdr;
struct nlattr;

namespace mesh::wgctrl::netlink {

// CTRL_CMD_GETFAMILY for `name`, acknowledged.
Bytes encodeGetFamily(std::string_view name);
// The family id from a reply of the controller family.
Result<std::uint16_t> parseFamilyId(const nlmsghdr& message);

// WG_CMD_GET_DEVICE as a dump, naming the interface. Fails on a name the kernel cannot hold.
Result<Bytes> encodeGetDevice(std::uint16_t family, std::string_view name);

// Collects a device from the messages of a GET_DEVICE dump. The kernel spreads a big device over
// many messages and may cut a peer's allowed IPs between two of them; the continuation repeats
// the peer's public key, so a peer whose key equals the previous peer's is merged into it.
class DeviceDumpParser {
 public:
  DeviceDumpParser() = default;
  DeviceDumpParser(const DeviceDumpParser&) = delete;
  DeviceDumpParser& operator=(const DeviceDumpParser&) = delete;
  // The private key stays in the parser after its device is moved out, and in a dump that is
  // abandoned: it is wiped here.
  ~DeviceDumpParser();
  Status add(const nlmsghdr& message);
  Device& device() { return device_; }

 private:
  Status addPeer(const nlattr& peerAttribute);
  Device device_;
};

}  // namespace mesh::wgctrl::netlink
