// Values for the device-configuration client's unit tests, written as the tests read them: a
// prefix and an endpoint from text (their keys come from test_keys.h). Text that does not parse
// fails the test that gave it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "netaddr/netaddr.h"
#include "wgctrl/wgctrl.h"

namespace mesh::testsupport {

inline netaddr::Prefix prefix(std::string_view text) {
  auto parsed = netaddr::parseCIDR(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : netaddr::Prefix{};
}

inline netaddr::UDPAddr endpoint(std::string_view ip, std::uint16_t port) {
  netaddr::UDPAddr result;
  result.ip = netaddr::parseIP(ip);
  EXPECT_TRUE(result.ip.has_value()) << ip;
  result.port = port;
  return result;
}

}  // namespace mesh::testsupport
