/*
 * Checks parseUrl against a table of accepted URLs and a list of rejected ones, and joinHostPort
 * on an IPv6 and a plain host. The accepted cases compare every field of the result, so a case
 * also pins the default port and the exact Host header text.
 */
#include "websocket/url.h"

#include <gtest/gtest.h>

namespace mesh::websocket {
namespace {

struct UrlCase {
  std::string url;
  bool secure;
  std::string hostHeader;
  std::string host;
  std::uint16_t port;
  std::string target;
};

class ParseUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrl, SplitsAddressAndPath) {
  const auto& c = GetParam();
  auto parsed = parseUrl(c.url);
  // Stops the case here on a failed parse, because the checks below read the parsed value.
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->secure, c.secure);
  EXPECT_EQ(parsed->hostHeader, c.hostHeader);
  EXPECT_EQ(parsed->host, c.host);
  EXPECT_EQ(parsed->port, c.port);
  EXPECT_EQ(parsed->target, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseUrl,
    testing::Values(UrlCase{"ws://localhost:8080/ws", false, "localhost:8080", "localhost", 8080,
                            "/ws"},
                    UrlCase{"ws://controller/ws", false, "controller", "controller", 80, "/ws"},
                    UrlCase{"ws://[::1]:9000/ws", false, "[::1]:9000", "::1", 9000, "/ws"},
                    UrlCase{"ws://[fd00::5]/ws", false, "[fd00::5]", "fd00::5", 80, "/ws"},
                    UrlCase{"ws://10.0.0.1:8080/prefix/ws", false, "10.0.0.1:8080", "10.0.0.1",
                            8080, "/prefix/ws"},
                    UrlCase{"ws://h:1/ws?x=1#frag", false, "h:1", "h", 1, "/ws?x=1"},
                    UrlCase{"ws://h", false, "h", "h", 80, "/"},
                    UrlCase{"WS://Host:80/ws", false, "Host:80", "Host", 80, "/ws"},
                    UrlCase{"wss://controller.example.net/ws", true, "controller.example.net",
                            "controller.example.net", 443, "/ws"},
                    UrlCase{"wss://[fd00::5]:8443/mesh/ws", true, "[fd00::5]:8443", "fd00::5", 8443,
                            "/mesh/ws"},
                    UrlCase{"WSS://h:/ws", true, "h:", "h", 443, "/ws"}));

TEST(ParseUrl, RejectsWhatCannotBeDialled) {
  // The URLs fail at different steps: wrong scheme, empty host, a port above 65535, a port that is
  // not a number, and a bracket left open.
  for (const char* url : {"http://h/ws", "ws:///ws", "wss:///ws", "wss://h:99999/ws",
                          "ws://h:99999/ws", "ws://h:port/ws", "ws://[::1/ws"}) {
    EXPECT_FALSE(parseUrl(url).ok()) << url;
  }
}

TEST(JoinHostPort, BracketsIpv6) {
  EXPECT_EQ(joinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(joinHostPort("example", 8080), "example:8080");
}

}  // namespace
}  // namespace mesh::websocket
