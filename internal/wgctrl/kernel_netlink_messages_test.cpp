// The kernel backend's replies without a kernel: device dumps, acknowledgements, errors and the
// family look-up, built by hand the way the kernel lays them out.
#include "support/kernel_netlink_test_values.h"
#include "wgctrl/netlink_device_dump.h"
#include "wgctrl/netlink_reply.h"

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

using namespace testvalues;

// ---- replies, built the way the kernel lays them out

class ReplyBuilder {
 public:
  // The number is stamped into each message the builder makes. walkReplies is given the number it
  // should accept, so a builder with another number makes replies to some other request.
  explicit ReplyBuilder(std::uint32_t seq) : seq_(seq) {}

  // Opens one message in current_ and returns its header for the libmnl put calls, which raise
  // nlmsg_len as attributes are added. Nothing reaches the batch until end(), and the next begin()
  // wipes the buffer the header points into.
  nlmsghdr* begin(std::uint16_t type = kFamily, std::uint8_t command = WG_CMD_GET_DEVICE) {
    // The libmnl put calls used here take no buffer size, so all that is added before end() has to
    // fit in these 16384 bytes.
    current_.assign(16384, 0);
    nlmsghdr* header = mnl_nlmsg_put_header(current_.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_MULTI;
    header->nlmsg_seq = seq_;
    // Reserves the 4-byte family header and counts it in nlmsg_len, so the first attribute starts
    // at offset 20, after 16 + 4 bytes.
    auto* generic = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(header, GENL_HDRLEN));
    generic->cmd = command;
    generic->version = 1;
    return header;
  }
  void end() {
    auto* header = reinterpret_cast<nlmsghdr*>(current_.data());
    // Copies the nlmsg_len bytes in use, not the whole buffer. libmnl counts the padding of each
    // attribute in that length, so the next message in the batch starts on a 4-byte boundary.
    batch_.insert(batch_.end(), current_.begin(), current_.begin() + header->nlmsg_len);
  }
  // Appends a complete control message straight to the batch, without begin() and end(). The value
  // is the raw code the kernel would send: 0 for success or a negative errno.
  void control(std::uint16_t type, int value) {
    Bytes message(NLMSG_HDRLEN + sizeof(nlmsgerr), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_type = type;
    header->nlmsg_seq = seq_;
    // NLMSG_DONE carries a bare int, 16 + 4 = 20 bytes. The other types get a whole nlmsgerr,
    // which is an int and a copied header, 16 + 20 = 36 bytes.
    header->nlmsg_len = static_cast<std::uint32_t>(
        type == NLMSG_DONE ? NLMSG_HDRLEN + sizeof(int) : NLMSG_HDRLEN + sizeof(nlmsgerr));
    // An nlmsgerr begins with its error int, so one write at offset 16 serves both layouts.
    std::memcpy(message.data() + NLMSG_HDRLEN, &value, sizeof(value));
    batch_.insert(batch_.end(), message.begin(), message.begin() + header->nlmsg_len);
  }
  // Hands out a reference, so a test can damage the finished bytes in place.
  Bytes& batch() { return batch_; }

 private:
  std::uint32_t seq_;
  Bytes current_;
  Bytes batch_;
};

// Adds one peer to the peer list that is open in the header's message. The endpoint is also a
// switch: with it come a keepalive of 25 and a receive counter, without it the peer has only its
// key and allowed IPs. An endpoint must hold an IPv4 address, since ip is read unchecked and four
// bytes are copied.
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
  // The list is opened even when there are no prefixes, so a peer without allowed IPs is dumped
  // with an empty list rather than with none.
  nlattr* ips = mnl_attr_nest_start(header, WGPEER_A_ALLOWEDIPS);
  for (const netaddr::Prefix& prefix : prefixes) {
    nlattr* ip = mnl_attr_nest_start(header, 0);
    mnl_attr_put_u16(header, WGALLOWEDIP_A_FAMILY, static_cast<std::uint16_t>(prefix.ip.family));
    // The payload length has to agree with the family: 4 bytes for IPv4, otherwise 16, both taken
    // from the front of the same array.
    mnl_attr_put(header, WGALLOWEDIP_A_IPADDR, prefix.ip.family == AF_INET ? 4 : 16,
                 prefix.ip.bytes.data());
    mnl_attr_put_u8(header, WGALLOWEDIP_A_CIDR_MASK, static_cast<std::uint8_t>(prefix.bits));
    // Ending a nest writes its length from the message's present end, so the nests have to be
    // closed from the inside out: allowed IP, list, peer.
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
  // Numbers well away from the peers' 1 to 3, so a device key mixed up with a peer key fails the
  // comparison.
  Key privateKey = numberedKey(100);
  Key publicKey = numberedKey(101);
  mnl_attr_put(header, WGDEVICE_A_PRIVATE_KEY, 32, privateKey.data());
  mnl_attr_put(header, WGDEVICE_A_PUBLIC_KEY, 32, publicKey.data());
  mnl_attr_put_u16(header, WGDEVICE_A_LISTEN_PORT, 51820);
  mnl_attr_put_u32(header, WGDEVICE_A_FWMARK, 7);
  nlattr* peers = mnl_attr_nest_start(header, WGDEVICE_A_PEERS);
  putPeer(header, numberedKey(1), endpointV4(1), {v4(10, 0, 0, 1, 32)});
  mnl_attr_nest_end(header, peers);
  reply.end();

  // The first message is already copied into the batch, so the buffer can be used again. From here
  // on the messages repeat the name but not the settings, and the parser has to keep those from
  // the first.
  header = reply.begin();
  mnl_attr_put_strz(header, WGDEVICE_A_IFNAME, "wgk0");
  peers = mnl_attr_nest_start(header, WGDEVICE_A_PEERS);
  putPeer(header, numberedKey(2), std::nullopt, {v4(10, 0, 0, 2, 32), v6(2, 2, 128)});
  mnl_attr_nest_end(header, peers);
  reply.end();

  header = reply.begin();
  mnl_attr_put_strz(header, WGDEVICE_A_IFNAME, "wgk0");
  peers = mnl_attr_nest_start(header, WGDEVICE_A_PEERS);
  // The same key as the last peer of the message before marks this as the rest of that peer, not
  // as a new one.
  putPeer(header, numberedKey(2), std::nullopt, {v4(10, 2, 0, 0, 16)});
  putPeer(header, numberedKey(3), std::nullopt, {});
  mnl_attr_nest_end(header, peers);
  reply.end();
  reply.control(NLMSG_DONE, 0);
  return reply.batch();
}

// The parser is captured by reference and gathers the device across all messages of the walk, so
// the caller reads parser.device() afterwards. The sequence number has to be the one the batch was
// built with, or its messages are skipped.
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
  EXPECT_EQ(device.privateKey, numberedKey(100));
  EXPECT_EQ(device.publicKey, numberedKey(101));
  EXPECT_EQ(device.listenPort, 51820);
  EXPECT_EQ(device.firewallMark, 7);
  // The dump holds four peer entries, but the two with key 2 become one peer with 2 + 1 = 3
  // allowed IPs in the order they arrived. This is an ASSERT because the lines below index the
  // list.
  ASSERT_EQ(device.peers.size(), 3u);
  EXPECT_EQ(device.peers[0].publicKey, numberedKey(1));
  EXPECT_EQ(device.peers[0].endpoint, endpointV4(1));
  EXPECT_EQ(device.peers[0].persistentKeepaliveSeconds, 25);
  EXPECT_EQ(device.peers[0].allowedIPs, std::vector{v4(10, 0, 0, 1, 32)});
  EXPECT_EQ(device.peers[1].publicKey, numberedKey(2));
  EXPECT_FALSE(device.peers[1].endpoint.has_value());
  EXPECT_EQ(device.peers[1].allowedIPs,
            (std::vector{v4(10, 0, 0, 2, 32), v6(2, 2, 128), v4(10, 2, 0, 0, 16)}));
  EXPECT_EQ(device.peers[2].publicKey, numberedKey(3));
  EXPECT_TRUE(device.peers[2].allowedIPs.empty());
}

TEST(KernelDeviceDump, AMessageCutShortIsAnErrorAtEveryLength) {
  const Bytes batch = deviceDump(9);
  for (std::size_t length = 0; length < batch.size(); ++length) {
    // A fresh parser for each length, so peers read from a shorter cut can't mix with those of the
    // next.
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
  // Steps over every 16-bit word from the first attribute on, so types and payload are changed as
  // well as lengths. At offset 20 the interface index's length 8 becomes 12, and the next
  // attribute is then looked for at 32 instead of 28. A changed payload may still parse, so the
  // test asks for a number of errors, not for one at each offset.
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

// The value is the signed code as it stands in the message, while kernelError is the positive
// errno expected from the walk.
struct ControlCase {
  const char* what;
  std::uint16_t type;
  int value;
  bool finished;
  int kernelError;
};

// Only the TEST_P cases use this fixture. The plain tests of the same suite name run without a
// parameter.
class KernelReplies : public ::testing::TestWithParam<ControlCase> {};

TEST_P(KernelReplies, ControlMessagesEndTheAnswer) {
  ReplyBuilder reply(4);
  reply.control(GetParam().type, GetParam().value);
  auto status = walkReplies(reply.batch(), 4, [](const nlmsghdr&) { return success(); });
  // A kernel error such as ENODEV is still a well-formed answer: the walk succeeds and reports the
  // code in kernelError.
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
  // Read as signed 32-bit numbers these are -2147483648, -16 and -1, each smaller than the bytes
  // left in the batch.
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
  // The old request's end marker must not count either, or the current request would seem answered
  // before its own reply came.
  EXPECT_FALSE(status->finished);
  EXPECT_EQ(seen, 0);
}

TEST(KernelReplies, AnInterruptedDumpIsReported) {
  ReplyBuilder reply(4);
  nlmsghdr* header = reply.begin();
  // The flag is set on the data message alone and not on the closing one, so the walk has to
  // remember it until the end.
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
  // Twenty bytes hold the error int but not the whole nlmsgerr, which needs 36. The batch is cut
  // to the same size, so the message does not run past its end and its own shortness is what has
  // to be noticed.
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
  // Stays empty if the callback is never reached, so the comparison with 32 fails in that case
  // too.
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
  // The string is built from iterators, so zero bytes in the headers don't end it before the name.
  EXPECT_NE(std::string(request.begin(), request.end()).find("wireguard"), std::string::npos);
}

}  // namespace
}  // namespace mesh::wgctrl::netlink
