#include "websocket/proxy_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mesh::websocket {
namespace {

struct ProxyCase {
  std::string name;
  std::string httpProxy;
  std::string noProxy;
  std::string host;
  std::uint16_t port;
  std::optional<std::string> proxied;  // "kind host:port", nullopt for direct
};

std::string summary(const Proxy& proxy) {
  return fmt::format("{} {}:{}", proxy.kind == Proxy::Kind::httpConnect ? "http" : "socks5",
                     proxy.host, proxy.port);
}

class ChooseProxy : public testing::TestWithParam<ProxyCase> {};

TEST_P(ChooseProxy, Decides) {
  const auto& c = GetParam();
  auto chosen = chooseProxy({c.httpProxy, c.noProxy}, c.host, c.port);
  ASSERT_TRUE(chosen.ok()) << chosen.error().message();
  if (c.proxied) {
    ASSERT_TRUE(chosen->has_value());
    EXPECT_EQ(summary(**chosen), *c.proxied);
  } else {
    EXPECT_FALSE(chosen->has_value()) << summary(**chosen);
  }
}

const char* kHttp = "http://proxy.test:3128";
const std::string kViaHttp = "http proxy.test:3128";

INSTANTIATE_TEST_SUITE_P(
    Table, ChooseProxy,
    testing::Values(
        ProxyCase{"NoSetting", "", "", "controller.test", 8080, std::nullopt},
        ProxyCase{"HttpProxy", kHttp, "", "controller.test", 8080, kViaHttp},
        ProxyCase{"SchemeLessMeansHttp", "proxy.test:3128", "", "c.test", 80, kViaHttp},
        ProxyCase{"HttpDefaultPort", "http://proxy.test", "", "c.test", 80, "http proxy.test:80"},
        ProxyCase{"Socks5", "socks5://s.test:1081", "", "c.test", 80, "socks5 s.test:1081"},
        ProxyCase{"Socks5h", "socks5h://s.test", "", "c.test", 80, "socks5 s.test:1080"},
        ProxyCase{"Ipv6Proxy", "http://[fd00::1]:3128", "", "c.test", 80, "http fd00::1:3128"},
        ProxyCase{"LocalhostDirect", kHttp, "", "localhost", 8080, std::nullopt},
        ProxyCase{"LocalhostAnyCase", kHttp, "", "LocalHost", 8080, std::nullopt},
        ProxyCase{"Loopback127", kHttp, "", "127.0.0.1", 8080, std::nullopt},
        ProxyCase{"Loopback127Other", kHttp, "", "127.3.2.1", 8080, std::nullopt},
        ProxyCase{"LoopbackV6", kHttp, "", "::1", 8080, std::nullopt},
        ProxyCase{"NotLoopback", kHttp, "", "128.0.0.1", 8080, kViaHttp},
        ProxyCase{"Star", kHttp, "*", "c.test", 8080, std::nullopt},
        ProxyCase{"ExactHost", kHttp, "c.test", "c.test", 8080, std::nullopt},
        ProxyCase{"DomainMatchesSubdomain", kHttp, "example.com", "a.example.com", 80,
                  std::nullopt},
        ProxyCase{"DotDomainMatchesSubdomain", kHttp, ".example.com", "a.b.example.com", 80,
                  std::nullopt},
        ProxyCase{"DotDomainNotItself", kHttp, ".example.com", "example.com", 80, kViaHttp},
        ProxyCase{"StarDotDomain", kHttp, "*.example.com", "a.example.com", 80, std::nullopt},
        ProxyCase{"SuffixIsNotSubdomain", kHttp, "example.com", "badexample.com", 80, kViaHttp},
        ProxyCase{"CaseInsensitive", kHttp, "Example.COM", "a.example.com", 80, std::nullopt},
        ProxyCase{"ListWithSpaces", kHttp, "a.test , b.test", "b.test", 80, std::nullopt},
        ProxyCase{"OtherHost", kHttp, "a.test,b.test", "c.test", 80, kViaHttp},
        ProxyCase{"Ip", kHttp, "10.1.2.3", "10.1.2.3", 80, std::nullopt},
        ProxyCase{"OtherIp", kHttp, "10.1.2.3", "10.1.2.4", 80, kViaHttp},
        ProxyCase{"Cidr", kHttp, "10.0.0.0/8", "10.200.1.1", 80, std::nullopt},
        ProxyCase{"OutsideCidr", kHttp, "10.0.0.0/8", "11.0.0.1", 80, kViaHttp},
        ProxyCase{"CidrV6", kHttp, "fd00::/8", "fd12::1", 80, std::nullopt},
        ProxyCase{"CidrDoesNotMatchName", kHttp, "10.0.0.0/8", "c.test", 80, kViaHttp},
        ProxyCase{"CidrLengthThatWouldWrap", kHttp, "10.0.0.0/4294967200", "11.0.0.1", 80,
                  kViaHttp},
        ProxyCase{"CidrV4LengthPast32", kHttp, "10.0.0.0/33", "10.0.0.1", 80, kViaHttp},
        ProxyCase{"CidrV6LengthPast128", kHttp, "fd00::/129", "fd00::1", 80, kViaHttp},
        ProxyCase{"HostPortMatches", kHttp, "c.test:8080", "c.test", 8080, std::nullopt},
        ProxyCase{"HostPortOtherPort", kHttp, "c.test:8080", "c.test", 9090, kViaHttp},
        ProxyCase{"IpPort", kHttp, "10.1.2.3:8080", "10.1.2.3", 8080, std::nullopt},
        ProxyCase{"Ipv6Port", kHttp, "[fd00::1]:8080", "fd00::1", 8080, std::nullopt},
        ProxyCase{"Ipv6PortOther", kHttp, "[fd00::1]:8080", "fd00::1", 80, kViaHttp},
        ProxyCase{"EmptyEntries", kHttp, ",, ,", "c.test", 80, kViaHttp}),
    [](const auto& info) { return info.param.name; });

TEST(ChooseProxy, CredentialsAreDecoded) {
  auto chosen = chooseProxy({"http://us%40er:p%3Ass@proxy.test:3128", ""}, "c.test", 80);
  ASSERT_TRUE(chosen.ok());
  ASSERT_TRUE(chosen->has_value());
  ASSERT_TRUE((*chosen)->credentials);
  EXPECT_EQ((*chosen)->credentials->username, "us@er");
  EXPECT_EQ((*chosen)->credentials->password, "p:ss");
}

TEST(ChooseProxy, UnknownSchemeFails) {
  auto chosen = chooseProxy({"ftp://proxy.test:21", ""}, "c.test", 80);
  ASSERT_FALSE(chosen.ok());
  EXPECT_EQ(chosen.error().message(), "proxy: unknown scheme: ftp");
}

TEST(ProxyEnvironment, UppercaseComesFirst) {
  setenv("HTTP_PROXY", "http://upper.test:1", 1);
  setenv("http_proxy", "http://lower.test:2", 1);
  unsetenv("NO_PROXY");
  setenv("no_proxy", "x.test", 1);
  auto environment = ProxyEnvironment::fromProcess(false);
  EXPECT_EQ(environment.proxy, "http://upper.test:1");
  EXPECT_EQ(environment.noProxy, "x.test");
  unsetenv("HTTP_PROXY");
  environment = ProxyEnvironment::fromProcess(false);
  EXPECT_EQ(environment.proxy, "http://lower.test:2");
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}

TEST(ProxyEnvironment, SecureUrlsTakeTheHttpsProxy) {
  setenv("HTTP_PROXY", "http://plain.test:1", 1);
  setenv("https_proxy", "http://lower.test:2", 1);
  EXPECT_EQ(ProxyEnvironment::fromProcess(true).proxy, "http://lower.test:2");
  setenv("HTTPS_PROXY", "socks5://upper.test:3", 1);
  EXPECT_EQ(ProxyEnvironment::fromProcess(true).proxy, "socks5://upper.test:3");
  EXPECT_EQ(ProxyEnvironment::fromProcess(false).proxy, "http://plain.test:1");
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "https_proxy"}) unsetenv(name);
  EXPECT_EQ(ProxyEnvironment::fromProcess(true).proxy, "");
}

}  // namespace
}  // namespace mesh::websocket
