#include "devcontroller/options.h"

#include <gtest/gtest.h>

namespace mesh::devcontroller {
namespace {

TEST(DevcontrollerOptions, DefaultsListenOnAllAddressesPort8080) {
  auto options = parseOptions({});
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->listenAddress, "0.0.0.0");
  EXPECT_EQ(options->listenPort, 8080);
  EXPECT_TRUE(options->endpoints.empty());
}

TEST(DevcontrollerOptions, TakesListenAndEndpointsInBothSpellings) {
  // The joined form holds two "=" signs, and the second must stay in the value. The IPv6 endpoint
  // must keep its brackets.
  auto options = parseOptions({"--listen", "192.0.2.1:9000", "--endpoint=a=192.0.2.11:51820",
                               "--endpoint", "b=[2001:db8::2]:51820"});
  ASSERT_TRUE(options.ok()) << options.error().message();
  EXPECT_EQ(options->listenAddress, "192.0.2.1");
  EXPECT_EQ(options->listenPort, 9000);
  ASSERT_EQ(options->endpoints.size(), 2u);
  EXPECT_EQ(options->endpoints[0].nodeName, "a");
  EXPECT_EQ(options->endpoints[0].endpoint, "192.0.2.11:51820");
  EXPECT_EQ(options->endpoints[1].nodeName, "b");
  EXPECT_EQ(options->endpoints[1].endpoint, "[2001:db8::2]:51820");
}

TEST(DevcontrollerOptions, TakesTheTlsFiles) {
  auto options = parseOptions(
      {"--tls-cert", "/etc/c.pem", "--tls-key=/etc/c.key", "--client-ca", "/etc/ca.pem"});
  ASSERT_TRUE(options.ok()) << options.error().message();
  EXPECT_EQ(options->tlsCert, "/etc/c.pem");
  EXPECT_EQ(options->tlsKey, "/etc/c.key");
  EXPECT_EQ(options->clientCa, "/etc/ca.pem");
}

TEST(DevcontrollerOptions, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"--listen"},
      {"--listen", "localhost:8080"},
      {"--listen", "127.0.0.1:70000"},
      {"--listen", "127.0.0.1"},
      {"--endpoint", "a"},
      {"--endpoint", "=192.0.2.1:1"},
      {"--endpoint", "a=host.example:51820"},
      {"--endpoint", "a=192.0.2.1:1", "--endpoint", "a=192.0.2.2:1"},
      {"--port", "1"},
      {"--tls-cert", "c.pem"},
      {"--tls-key", "c.key"},
      {"--client-ca", "ca.pem"},
      {"--tls-cert", "c.pem", "--tls-key", "c.key", "--client-ca="},
  };
  for (const auto& args : cases) {
    EXPECT_FALSE(parseOptions(args).ok()) << args.front() << " " << args.back();
  }
}

}  // namespace
}  // namespace mesh::devcontroller
