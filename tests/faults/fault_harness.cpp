/*
 * Builds WebSocket frames byte by byte, reads a process's state from /proc, parses `ip` output,
 * and runs the agent against a controller fixture. SetUp enters the network namespace before it
 * creates the controller, and startAgent needs the controller and the interface name from it.
 * startRegistered saves the first registration text, which expectRegistersAgain compares in full,
 * so it has to run first. The waits share a mark into the agent's log that the caller holds, so
 * successive waits match successive lines.
 */
#include "faults/fault_harness.h"

#include "support/host.h"
#include "support/wireguard_go.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

namespace mesh::faults {

std::string rawFrame(bool fin, unsigned reservedBits, unsigned opcode, const std::string& payload) {
  std::string frame;
  // FIN is the top bit, the reserved bits sit in 4 to 6 and the opcode in the low four:
  // rawFrame(true, 4, 1, ...) starts with 0x80 | 0x40 | 0x01 = 0xC1.
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | ((reservedBits & 7) << 4) | (opcode & 15)));
  std::uint64_t size = payload.size();
  // The length byte holds sizes up to 125 itself; 126 and 127 announce a 16-bit or 64-bit length.
  // Its top bit, the mask flag, stays clear.
  if (size < 126) {
    frame.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    // The length follows high byte first: 300 bytes (0x012C) give 126, 0x01, 0x2C.
    frame.push_back(126);
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xff));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((size >> shift) & 0xff));
    }
  }
  return frame + payload;
}

int openDescriptors(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the descriptors are entries named by number.
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

namespace {
// Returns the rest of the line after the colon, padding and unit included, or an empty string when
// the file or the field is absent. A zombie has a status file but no Vm fields.
std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) {
      return line.substr(name.size() + 1);
    }
  }
  return {};
}
}  // namespace

long residentKiB(pid_t pid) {
  // stol skips the leading blanks and stops before the unit, so "\t  5120 kB" gives 5120.
  std::string value = statusField(pid, "VmRSS");
  return value.empty() ? -1 : std::stol(value);
}

long peakResidentKiB(pid_t pid) {
  std::string value = statusField(pid, "VmHWM");
  return value.empty() ? -1 : std::stol(value);
}

// A killed child keeps its status file until its parent reaps it, so the state letter has to be
// checked too.
bool alive(pid_t pid) {
  std::string state = statusField(pid, "State");
  return !state.empty() && state.find('Z') == std::string::npos;
}

std::set<std::string> ipv4Addresses(const std::string& interfaceName) {
  std::istringstream shown(testsupport::shellOutput("ip -4 -o addr show dev " + interfaceName));
  std::set<std::string> addresses;
  for (std::string word; shown >> word;) {
    // The word after "inet" is the address with its length.
    if (word == "inet" && shown >> word) {
      addresses.insert(word);
    }
  }
  return addresses;
}

std::set<std::string> gatewayRoutes() {
  std::istringstream shown(testsupport::shellOutput("ip -4 route show; ip -6 route show"));
  std::set<std::string> destinations;
  for (std::string line; std::getline(shown, line);) {
    if (line.find(" via ") != std::string::npos) {
      destinations.insert(line.substr(0, line.find(' ')));
    }
  }
  return destinations;
}

void FaultTest::SetUp() {
  ASSERT_TRUE(testsupport::enterPrivateNetworkNamespace());
  controller = std::make_unique<ControllerServer>();
  interfaceName = testsupport::uniqueInterfaceName("wgf");
}

void FaultTest::TearDown() {
  if (!agent) {
    return;
  }
  for (const auto& line : agent->rawLines()) {
    EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
    EXPECT_EQ(line.find("runtime error:"), std::string::npos) << line;
  }
}

void FaultTest::startAgent(const std::vector<std::string>& environment,
                           const std::string& address) {
  // One agent per interface: the one before ends first, or the new one would refuse to start.
  agent.reset();
  // A given address is passed on as it stands, without controllerScheme.
  agent = std::make_unique<AgentProcess>(
      std::vector<std::string>{"-controller",
                               address.empty() ? controllerScheme + controller->address() : address,
                               "-name", "web-1", "-interface", interfaceName},
      environment, launcher);
}

std::shared_ptr<ControllerConnection> FaultTest::startRegistered(
    const std::vector<std::string>& environment) {
  startAgent(environment);
  auto conn = controller->waitForConnection(10s);
  EXPECT_NE(conn, nullptr);
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and the caller must
  // check for null.
  if (!conn) {
    return conn;
  }
  auto first = conn->nextMessage(10s);
  EXPECT_TRUE(first && first->starts_with(R"({"type":"register",)")) << first.value_or("<none>");
  registration = first.value_or("");
  // From the start lines on the agent has its signal listener (or is about to install it).
  EXPECT_TRUE(agent->waitForLine("Node name: ", 10s));
  return conn;
}

std::shared_ptr<ControllerConnection> FaultTest::expectRegistersAgain(
    std::chrono::milliseconds timeout) {
  auto conn = controller->waitForConnection(timeout);
  EXPECT_NE(conn, nullptr) << ::testing::PrintToString(agent->messages());
  if (!conn) {
    return conn;
  }
  auto first = conn->nextMessage(5s);
  // A differing registration fails the test but still returns the connection.
  EXPECT_EQ(first.value_or("<none>"), registration);
  return conn;
}

std::optional<std::string> FaultTest::waitAfter(std::size_t& mark, const std::string& text,
                                                std::chrono::milliseconds timeout) {
  return agent->waitAfter(mark, text, timeout);
}

std::optional<std::string> FaultTest::waitAfterAny(std::size_t& mark,
                                                   const std::vector<std::string>& texts,
                                                   std::chrono::milliseconds timeout) {
  return agent->waitAfterAny(mark, texts, timeout);
}

void FaultTest::expectHandles(ControllerConnection& conn, const std::string& kind,
                              std::chrono::milliseconds timeout) {
  // Taken before sending, so the answer cannot be missed and an older line cannot match. `kind`
  // goes into the JSON unescaped and must hold no quotes or backslashes.
  std::size_t mark = agent->lineCount();
  ASSERT_TRUE(conn.sendText(R"({"type":")" + kind + R"("})"));
  EXPECT_EQ(waitAfter(mark, "Unknown message type: " + kind, timeout),
            "Unknown message type: " + kind)
      << ::testing::PrintToString(agent->messages());
}

}  // namespace mesh::faults
