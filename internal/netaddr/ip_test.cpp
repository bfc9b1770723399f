/*
 * Tests address parsing and printing from one shared table and by brute force. The first parser
 * test walks kAddresses for acceptance, family and printed form; the next compares its IPv6
 * results byte for byte with inet_pton. A recursive visitor then builds each text of up to nine
 * characters over five symbols and requires the same verdict and bytes from both parsers. The
 * remaining tests cover nil text, mapping between families and loopback.
 */
#include "netaddr/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>

namespace mesh::netaddr {
namespace {

struct Canonical {
  const char* text;
  const char* printed;  // nullptr: the text must be refused
  // The family after parsing, so a mapped IPv6 text expects AF_INET; refused rows carry 0, which
  // is not compared.
  int family;
};

const Canonical kAddresses[] = {
    // IPv4: four decimal fields, no leading zeros.
    {"10.0.0.3", "10.0.0.3", AF_INET},
    {"0.0.0.0", "0.0.0.0", AF_INET},
    {"255.255.255.255", "255.255.255.255", AF_INET},
    {"192.0.2.10", "192.0.2.10", AF_INET},
    {"010.0.0.3", nullptr, 0},
    {"10.0.0.03", nullptr, 0},
    {"10.0.0.00", nullptr, 0},
    {"10.0.0.300", nullptr, 0},
    {"10.0.0.256", nullptr, 0},
    {"10.0.0", nullptr, 0},
    {"10.0.0.3.4", nullptr, 0},
    {"10.0.0.", nullptr, 0},
    {".10.0.0.3", nullptr, 0},
    {"10..0.3", nullptr, 0},
    {"10.0.0.3/24", nullptr, 0},
    {" 10.0.0.3", nullptr, 0},
    {"10.0.0.3 ", nullptr, 0},
    {"10.0.0.3\n", nullptr, 0},
    {"+10.0.0.3", nullptr, 0},
    {"10.0.0.-3", nullptr, 0},
    {"0x0a.0.0.3", nullptr, 0},
    {"167772163", nullptr, 0},
    {"1000.0.0.3", nullptr, 0},
    {"", nullptr, 0},
    {"localhost", nullptr, 0},
    // IPv6: the RFC 4291 forms, printed as RFC 5952 says.
    {"fd00::3", "fd00::3", AF_INET6},
    {"FD00::3", "fd00::3", AF_INET6},
    {"fD00:0:0:0:0:0:0:3", "fd00::3", AF_INET6},
    {"::", "::", AF_INET6},
    {"::1", "::1", AF_INET6},
    {"1::", "1::", AF_INET6},
    {"2001:db8::1", "2001:db8::1", AF_INET6},
    {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", AF_INET6},
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", AF_INET6},     // first of equal runs
    {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", AF_INET6},  // a single zero group stays
    {"2001:db8::1:1:1:1:1", "2001:db8:0:1:1:1:1:1", AF_INET6},
    {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", AF_INET6},  // the longest run wins
    {"0:0:1:0:0:0:0:0", "0:0:1::", AF_INET6},
    {"1:0:0:0:0:0:0:0", "1::", AF_INET6},
    {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", AF_INET6},
    {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", AF_INET6},
    {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", AF_INET6},
    {"2001:DB8:ABCD:EF01::", "2001:db8:abcd:ef01::", AF_INET6},
    {"fe80::1", "fe80::1", AF_INET6},
    {"::1.2.3.4", "::102:304", AF_INET6},
    {"64:ff9b::192.0.2.1", "64:ff9b::c000:201", AF_INET6},
    {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", AF_INET6},
    {"::ffff:0:1.2.3.4", "::ffff:0:102:304", AF_INET6},
    // IPv4-mapped IPv6 becomes IPv4.
    {"::ffff:10.0.0.3", "10.0.0.3", AF_INET},
    {"::FFFF:10.0.0.3", "10.0.0.3", AF_INET},
    {"0:0:0:0:0:ffff:a00:3", "10.0.0.3", AF_INET},
    {"::ffff:a00:3", "10.0.0.3", AF_INET},
    // Refused IPv6 forms.
    {"1:2:3:4:5:6:7:8:9", nullptr, 0},
    {"1:2:3:4:5:6:7:8::", nullptr, 0},
    {"::1:2:3:4:5:6:7:8", nullptr, 0},
    {"1:2:3:4::5:6:7:8", nullptr, 0},
    {"1:2:3:4:5:6:7", nullptr, 0},
    {":::", nullptr, 0},
    {":::1", nullptr, 0},
    {"1::2::3", nullptr, 0},
    {"::1::", nullptr, 0},
    {":1::2", nullptr, 0},
    {"1::2:", nullptr, 0},
    {":", nullptr, 0},
    {"12345::1", nullptr, 0},
    {"00001::1", nullptr, 0},
    {"g::1", nullptr, 0},
    {"fe80::1%eth0", nullptr, 0},
    {"fe80::1%1", nullptr, 0},
    {"fd00::/64", nullptr, 0},
    {"[fd00::1]", nullptr, 0},
    {" fd00::1", nullptr, 0},
    {"fd00::1 ", nullptr, 0},
    {"fd00:: 1", nullptr, 0},
    {"1:2:3:4:5:6:7:1.2.3.4", nullptr, 0},
    {"1:2:3:4:5:1.2.3.4", nullptr, 0},
    {"::1.2.3.4:5", nullptr, 0},
    {"::1.2.3", nullptr, 0},
    {"::01.2.3.4", nullptr, 0},
    {"::1.2.3.256", nullptr, 0},
    {"1.2.3.4::", nullptr, 0},
    {"::ffff:010.0.0.3", nullptr, 0},
};

TEST(ParseIP, AcceptsPlainAddressesAndPrintsTheCanonicalForm) {
  for (const auto& c : kAddresses) {
    std::optional<IP> ip = parseIP(c.text);
    if (c.printed == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so *ip is read only when
      // it holds a value.
      EXPECT_FALSE(ip.has_value()) << "accepted \"" << c.text << "\" as " << toString(*ip);
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << "refused \"" << c.text << "\"";
    EXPECT_EQ(ip->family, c.family) << c.text;
    EXPECT_EQ(ip->scopeId, 0u) << c.text;
    EXPECT_EQ(toString(*ip), c.printed) << c.text;
    // The printed form reads back as the same address.
    EXPECT_EQ(parseIP(toString(*ip)), ip) << c.text;
  }
}

// The bytes agree with the C library's reading of the texts that both accept.
TEST(ParseIP, BytesMatchInetPton) {
  for (const auto& c : kAddresses) {
    // Rows that parse to IPv4 are left out, mapped ones included: parseIP keeps their address in
    // the first four bytes, while inet_pton writes the 16-byte mapped form.
    if (c.printed == nullptr || c.family != AF_INET6) continue;
    std::uint8_t expected[16];
    ASSERT_EQ(inet_pton(AF_INET6, c.text, expected), 1) << c.text;
    IP ip = *parseIP(c.text);
    EXPECT_EQ(std::memcmp(ip.bytes.data(), expected, 16), 0) << c.text;
  }
  IP v4 = *parseIP("192.0.2.10");
  EXPECT_EQ(v4.bytes, (std::array<std::uint8_t, 16>{192, 0, 2, 10}));
}

// Every text over a small alphabet, up to nine characters: where the C library and we both read
// plain address text, accept and refuse agree and so do the bytes.
TEST(ParseIP, AgreesWithInetPtonOnEveryShortText) {
  // Enough to form leading zeros, decimal and hex digits, "::" and dotted tails.
  const std::string alphabet = "01f:.";
  std::string text;
  int compared = 0;
  // A std::function captured by reference lets the lambda call itself. The levels share text, and
  // each character pushed is popped after the nested call, so a caller finds the text unchanged.
  std::function<void()> visit = [&] {
    std::uint8_t expected[16] = {};
    const bool colon = text.find(':') != std::string::npos;
    const bool theirs = inet_pton(colon ? AF_INET6 : AF_INET, text.c_str(), expected) == 1;
    std::optional<IP> ours = parseIP(text);
    ++compared;
    // A failed ASSERT returns from this call of the lambda only; the check after each nested visit
    // ends the outer calls.
    ASSERT_EQ(ours.has_value(), theirs) << "\"" << text << "\"";
    if (ours) {
      IP reference{colon ? AF_INET6 : AF_INET, {}};
      // inet_pton writes 4 bytes for AF_INET; the rest of reference stays zero, as in a parsed
      // IPv4 address.
      std::memcpy(reference.bytes.data(), expected, colon ? 16 : 4);
      EXPECT_EQ(*ours, unmap(reference)) << text;
    }
    if (text.size() == 9) return;
    for (char c : alphabet) {
      text.push_back(c);
      visit();
      text.pop_back();
      if (::testing::Test::HasFatalFailure()) return;
    }
  };
  visit();
  // The full walk counts 1 + 5 + 25 + ... + 5^9 = 2441406 texts, so one cut well short fails here.
  EXPECT_GT(compared, 2000000);
}

TEST(ToString, MappedBytesPrintDottedAndNoAddressPrintsNil) {
  // Built by hand because parseIP would turn this address into AF_INET and miss the mapped branch
  // of toString.
  IP mapped{AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 3}};
  EXPECT_EQ(toString(mapped), "10.0.0.3");
  EXPECT_EQ(toString(std::optional<IP>{}), "<nil>");
  EXPECT_EQ(toString(std::optional<IP>{mapped}), "10.0.0.3");
}

TEST(Mapping, RoundTripsBetweenFamilies) {
  IP v4 = *parseIP("10.0.0.3");
  IP v6 = mapToIPv6(v4);
  EXPECT_EQ(v6.family, AF_INET6);
  EXPECT_EQ(v6.bytes,
            (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 3}));
  EXPECT_EQ(unmap(v6), v4);
  IP other = *parseIP("fd00::3");
  // An ordinary IPv6 address has no IPv4 form, so both directions return it unchanged.
  EXPECT_EQ(unmap(other), other);
  EXPECT_EQ(mapToIPv6(other), other);
}

TEST(IsLoopback, KnowsBothFamiliesAndTheMappedForm) {
  for (const char* text : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopback(*parseIP(text))) << text;
  }
  for (const char* text :
       {"128.0.0.1", "10.0.0.1", "::2", "::", "fe80::1", "::ffff:10.0.0.1", "::127.0.0.1"}) {
    EXPECT_FALSE(isLoopback(*parseIP(text))) << text;
  }
  EXPECT_FALSE(isLoopback(IP{}));
}

}  // namespace
}  // namespace mesh::netaddr
