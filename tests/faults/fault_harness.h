// Shared pieces of the fault tests: each test runs in a private network namespace with a
// controller fixture, starts the real agent binary, and breaks things around it.
#pragma once

#include "controller_server/controller_server.h"
#include "support/agent_process.h"
#include "support/peer_lists.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mesh::faults {

using namespace std::chrono_literals;
using controller_server::ControllerConnection;
using controller_server::ControllerServer;
using testsupport::AgentProcess;
using testsupport::RegisterReply;

// The usual search path, for agents that run the real `ip`.
inline constexpr const char* kSystemPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// One unmasked frame as a server writes it: FIN flag, reserved bits (0..7, RSV1 is 4), opcode.
std::string rawFrame(bool fin, unsigned reservedBits, unsigned opcode, const std::string& payload);

// Open file descriptors of a process; -1 when it is gone.
int openDescriptors(pid_t pid);
// Resident set size of a process in KiB; -1 when it is gone.
long residentKiB(pid_t pid);
// The largest resident set size the process has had so far (its high-water mark) in KiB; -1 when
// it is gone.
long peakResidentKiB(pid_t pid);
// True while the process exists and is not a zombie.
bool alive(pid_t pid);

// The IPv4 addresses with their lengths on the interface ("10.98.0.9/24").
std::set<std::string> ipv4Addresses(const std::string& interfaceName);
// The destinations of the routes through a gateway in the main tables of both families.
std::set<std::string> gatewayRoutes();

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // In sanitizer builds the agent reports what it finds on its standard error: none may appear.
  void TearDown() override;

  // Starts the agent against `controller` (or the given address) with extra environment.
  void startAgent(const std::vector<std::string>& environment = {},
                  const std::string& address = {});
  // Starts the agent and waits for its first connection and registration.
  std::shared_ptr<ControllerConnection> startRegistered(
      const std::vector<std::string>& environment = {});
  // The next connection, which must carry the same registration as the first one.
  std::shared_ptr<ControllerConnection> expectRegistersAgain(
      std::chrono::milliseconds timeout = 20s);

  // The next log message containing `text` at or after `mark`; moves `mark` past it.
  std::optional<std::string> waitAfter(std::size_t& mark, const std::string& text,
                                       std::chrono::milliseconds timeout = 10s);
  // The same for the first message containing any of `texts`.
  std::optional<std::string> waitAfterAny(std::size_t& mark, const std::vector<std::string>& texts,
                                          std::chrono::milliseconds timeout = 10s);
  // Sends {"type":"<kind>"} and waits for its "Unknown message type" line: the agent still
  // reads and dispatches on this connection.
  void expectHandles(ControllerConnection& conn, const std::string& kind,
                     std::chrono::milliseconds timeout = 10s);

  std::unique_ptr<ControllerServer> controller;
  // Put before the controller's address for the agent: "wss://" for a controller serving TLS;
  // empty, the bare address (ws://).
  std::string controllerScheme;
  std::unique_ptr<AgentProcess> agent;
  // A command that startAgent runs the agent through (see AgentProcess); none by default.
  std::vector<std::string> launcher;
  std::string interfaceName;
  std::string registration;  // the first registration message
};

}  // namespace mesh::faults
