/*
 * Runs tables of text through CIDR parsing, the canonical-text check, containment and overlap, and
 * compares the printed or boolean result. The containment and overlap tests build their operands
 * with parseCIDR and parseIP, so they depend on parsing too. One test compares raw bytes, because
 * printed text does not show how an address is stored. IPv4 and IPv4-mapped IPv6 networks both
 * appear in the tables, to pin down that the two families stay apart.
 */
#include "netaddr/netaddr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <utility>

namespace mesh::netaddr {
namespace {

struct CidrCase {
  const char* text;
  const char* network;  // nullptr: refused
  // Not compared for refused rows, which carry 0.
  int family;
};

// Rows with host bits set show the mask at work: /9 keeps one bit of the second octet, so 255
// becomes 128; /63 clears the lowest bit of the fourth group, so 3 becomes 2; /121 keeps one bit
// of the last byte, so ff becomes 80. A mapped address under /24 loses its ffff marker and prints
// as ::/24.
const CidrCase kCidrs[] = {
    {"10.0.0.7/24", "10.0.0.0/24", AF_INET},
    {"10.0.0.0/24", "10.0.0.0/24", AF_INET},
    {"192.168.1.0/24", "192.168.1.0/24", AF_INET},
    {"10.1.2.3/0", "0.0.0.0/0", AF_INET},
    {"10.1.2.3/32", "10.1.2.3/32", AF_INET},
    {"10.255.255.255/9", "10.128.0.0/9", AF_INET},
    {"10.0.0.7/024", "10.0.0.0/24", AF_INET},
    {"fd00::3/64", "fd00::/64", AF_INET6},
    {"FD00:1:2:3:4:5:6:7/128", "fd00:1:2:3:4:5:6:7/128", AF_INET6},
    {"fd00:1:2:3:4:5:6:7/63", "fd00:1:2:2::/63", AF_INET6},
    {"::/0", "::/0", AF_INET6},
    {"2001:db8::ff/121", "2001:db8::80/121", AF_INET6},
    {"::ffff:10.0.0.7/104", "::ffff:10.0.0.0/104", AF_INET6},
    {"::ffff:10.0.0.7/24", "::/24", AF_INET6},
    {"10.0.0.7", nullptr, 0},
    {"10.0.0.0/33", nullptr, 0},
    {"10.0.0.0/", nullptr, 0},
    {"10.0.0.0/-1", nullptr, 0},
    {"10.0.0.0/+8", nullptr, 0},
    {"10.0.0.0/8 ", nullptr, 0},
    {"10.0.0.0/ 8", nullptr, 0},
    {"10.0.0.0/8/8", nullptr, 0},
    {"10.0.0.0/99999999999999999999", nullptr, 0},
    {"010.0.0.0/8", nullptr, 0},
    {"10.0.0.300/24", nullptr, 0},
    {"/24", nullptr, 0},
    {"", nullptr, 0},
    {"fd00::/129", nullptr, 0},
    {"fe80::1%eth0/64", nullptr, 0},
    {"1::2::3/64", nullptr, 0},
    {"10.0.0.0/0x8", nullptr, 0},
};

TEST(ParseCIDR, MasksTheAddressAndChecksTheLength) {
  for (const auto& c : kCidrs) {
    Result<Prefix> prefix = parseCIDR(c.text);
    if (c.network == nullptr) {
      // The streamed text is evaluated only when the assertion fails, that is when a prefix
      // exists, so the dereference is valid.
      ASSERT_FALSE(prefix.ok()) << "accepted \"" << c.text << "\" as " << toString(*prefix);
      EXPECT_EQ(prefix.error().message(), std::string("invalid CIDR address: ") + c.text);
      continue;
    }
    ASSERT_TRUE(prefix.ok()) << c.text << ": " << prefix.error().message();
    EXPECT_EQ(prefix->ip.family, c.family) << c.text;
    EXPECT_EQ(toString(*prefix), c.network) << c.text;
    // Printing and parsing again must give an equal prefix.
    EXPECT_EQ(parseCIDR(toString(*prefix)).value(), *prefix) << c.text;
  }
}

TEST(ParseCIDR, KeepsIPv4InFourBytesAndLengthAsGiven) {
  Prefix prefix = parseCIDR("10.1.2.3/24").value();
  EXPECT_EQ(prefix.bits, 24);
  EXPECT_EQ(prefix.ip.bytes, (std::array<std::uint8_t, 16>{10, 1, 2, 0}));
  // 120 bits cover the 12 marker bytes and three IPv4 octets, so only the final 3 is cleared.
  Prefix mapped = parseCIDR("::ffff:10.1.2.3/120").value();
  EXPECT_EQ(mapped.bits, 120);
  EXPECT_EQ(mapped.ip.bytes,
            (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 0}));
}

// Letter case does not count against a text (FD00::/8 passes), but a length written 08 or 010
// does, although parseCIDR itself takes 024 in the table above.
TEST(IsCanonicalCIDR, OnlyTextThatNamesItsNetworkExactly) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.0/8", true},
      {"192.168.1.0/24", true},
      {"0.0.0.0/0", true},
      {"10.1.2.3/32", true},
      {"fd00::/8", true},
      {"FD00::/8", true},
      {"::ffff:10.0.0.0/104", true},
      {"10.0.0.0/010", false},
      {"10.0.0.0/08", false},
      {"10.1.2.3/16", false},
      {"10.0.0.7/24", false},
      {"fd00::3/64", false},
      {"::ffff:10.0.0.7/104", false},
      {"010.0.0.0/8", false},
      {"10.0.0.0", false},
      {"default", false},
      {"10.0.0.0/33", false},
      {"", false},
  };
  for (const auto& [text, canonical] : cases) {
    EXPECT_EQ(isCanonicalCIDR(text), canonical) << text;
  }
}

TEST(Contains, AddressesInsideTheNetworkOfTheirOwnFamily) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool inside;
  };
  const Case cases[] = {
      {"0.0.0.0/1", "127.0.0.1", true},
      {"128.0.0.0/1", "198.51.100.7", true},
      {"128.0.0.0/1", "127.0.0.1", false},
      {"198.51.100.0/24", "198.51.100.7", true},
      {"198.51.100.0/25", "198.51.100.200", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"fd00::/8", "fd00::8", true},
      {"fd00::/8", "fe80::1", false},
      {"::/1", "127.0.0.1", false},
      {"::ffff:0.0.0.0/96", "127.0.0.1", false},
      {"0.0.0.0/1", "::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains(parseCIDR(c.prefix).value(), parseIP(c.ip).value()), c.inside)
        << c.prefix << " " << c.ip;
  }
}

TEST(Overlaps, NetworksThatShareAnAddress) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
    // Expected contains(a, b); unlike overlap it depends on the order, as the first two rows show.
    bool aHoldsB;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true, true},
      {"10.1.0.0/16", "10.0.0.0/8", true, false},
      {"10.0.0.0/24", "10.0.0.0/25", true, true},
      {"10.0.0.0/25", "10.0.0.128/25", false, false},
      {"192.168.1.0/24", "192.168.1.0/24", true, true},
      {"0.0.0.0/1", "128.0.0.0/1", false, false},
      {"fc00::/7", "fd00:1::/64", true, true},
      {"fc00::/7", "10.0.0.0/8", false, false},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", false, false},
  };
  for (const auto& c : cases) {
    const Prefix a = parseCIDR(c.a).value();
    const Prefix b = parseCIDR(c.b).value();
    EXPECT_EQ(overlaps(a, b), c.overlap) << c.a << " " << c.b;
    EXPECT_EQ(overlaps(b, a), c.overlap) << c.b << " " << c.a;
    EXPECT_EQ(contains(a, b), c.aHoldsB) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace mesh::netaddr
