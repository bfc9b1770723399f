// The agent's Client inside the test's process, started against a controller server in a private
// network namespace (the registration replies run their host steps there, harmlessly), with
// the lines it logs kept for the test. A fixture derives from it beside its gtest base and calls
// startClient in SetUp; a failed step fails the test before its body runs.
#pragma once

#include "client/client.h"
#include "controller_server/controller_server.h"
#include "logger/log.h"
#include "support/host.h"
#include "support/wireguard_go.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::testsupport {

class InProcessClient {
 public:
  InProcessClient(const InProcessClient&) = delete;
  InProcessClient& operator=(const InProcessClient&) = delete;

 protected:
  InProcessClient() = default;
  // The agent stops before the log sink it writes to goes.
  ~InProcessClient() {
    agent.reset();
    log::setSinkForTesting({});
  }

  // The client on an interface named from `interfacePrefix`, connected, its registration read.
  void startClient(const client::Timing& timing, const std::string& interfacePrefix) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(enterPrivateNetworkNamespace());
    log::setSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      logLines_.emplace_back(line);
    });
    controller = std::make_unique<controller_server::ControllerServer>();
    auto created =
        client::New(controller->address(), "web-1", uniqueInterfaceName(interfacePrefix), timing);
    ASSERT_TRUE(created.ok()) << created.error().message();
    agent = std::move(created).value();
    ASSERT_TRUE(agent->Start().ok());
    conn = controller->waitForConnection(5s);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->nextMessage(5s));  // the registration
  }

  // Whether a line holding `text` was logged.
  bool logged(std::string_view text) {
    std::lock_guard lock(logMutex_);
    for (const auto& line : logLines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<controller_server::ControllerServer> controller;
  std::unique_ptr<client::Client> agent;
  std::shared_ptr<controller_server::ControllerConnection> conn;

 private:
  std::mutex logMutex_;
  std::vector<std::string> logLines_;
};

}  // namespace mesh::testsupport
