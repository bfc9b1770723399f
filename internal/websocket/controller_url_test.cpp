#include "websocket/controller_url.h"

#include "websocket/url.h"

#include <gtest/gtest.h>

namespace mesh::websocket {
namespace {

struct AddressCase {
  std::string address;
  std::string url;
};

class ControllerUrl : public testing::TestWithParam<AddressCase> {};

TEST_P(ControllerUrl, DialsTheUrlOfItsForm) {
  auto url = controllerUrl(GetParam().address);
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(*url, GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ControllerUrl,
    testing::Values(
        // Without a scheme: "ws://%s/ws", byte for byte, whatever the text.
        AddressCase{"localhost:8080", "ws://localhost:8080/ws"},
        AddressCase{"10.0.0.1:8080/prefix", "ws://10.0.0.1:8080/prefix/ws"},
        AddressCase{"[fd00::1]:8080", "ws://[fd00::1]:8080/ws"}, AddressCase{"", "ws:///ws"},
        AddressCase{"h:80/a://b", "ws://h:80/a://b/ws"}, AddressCase{"://h", "ws://://h/ws"},
        AddressCase{"1x://h", "ws://1x://h/ws"},
        // ws:// said explicitly.
        AddressCase{"ws://localhost:8080", "ws://localhost:8080/ws"},
        AddressCase{"WS://h:1/p", "ws://h:1/p/ws"},
        // wss://, with or without port and path.
        AddressCase{"wss://controller.example.net", "wss://controller.example.net/ws"},
        AddressCase{"wss://10.0.0.1:8443/mesh", "wss://10.0.0.1:8443/mesh/ws"},
        AddressCase{"Wss://[fd00::1]", "wss://[fd00::1]/ws"}));

// controllerUrl adds no port, so the 443 comes from parseUrl, and the host header must stay
// without it.
TEST(ControllerUrl, WssWithoutPortDialsPort443WithTheHostAsWritten) {
  auto url = controllerUrl("wss://controller.example.net");
  ASSERT_TRUE(url.ok());
  auto parsed = parseUrl(*url);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_TRUE(parsed->secure);
  EXPECT_EQ(parsed->port, 443);
  EXPECT_EQ(parsed->hostHeader, "controller.example.net");
  EXPECT_EQ(parsed->target, "/ws");
}

// "wsss" shows that the whole scheme is compared, not just its beginning.
TEST(ControllerUrl, OtherSchemesAreRefusedByName) {
  struct Refused {
    std::string address;
    std::string error;
  };
  for (const auto& [address, error] : std::vector<Refused>{
           {"http://h:8080",
            "unknown scheme \"http\" in \"http://h:8080\": use ws://, wss:// or "
            "no scheme"},
           {"https://h",
            "unknown scheme \"https\" in \"https://h\": use ws://, wss:// or no "
            "scheme"},
           {"wsss://h", "unknown scheme \"wsss\" in \"wsss://h\": use ws://, wss:// or no scheme"},
           {"tcp://h", "unknown scheme \"tcp\" in \"tcp://h\": use ws://, wss:// or no scheme"},
       }) {
    auto url = controllerUrl(address);
    ASSERT_FALSE(url.ok()) << address;
    EXPECT_EQ(url.error().message(), error);
  }
}

}  // namespace
}  // namespace mesh::websocket
