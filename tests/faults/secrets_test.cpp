// The agent's private key never shows in its log, nor in anything this test writes.
#include "faults/fault_harness.h"
#include "keys/hex.h"
#include "support/host.h"
#include "support/test_keys.h"
#include "support/wireguard_go.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace mesh::faults {
namespace {

// The key `wg` shows (base64 and a line end) as the agent's hexadecimal text; empty when it is
// not a key.
std::string base64ToHex(std::string text) {
  text.erase(text.find_last_not_of("\n") + 1);
  auto key = testsupport::keyFromBase64(text);
  return key ? keys::keyToHex(*key) : std::string();
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

TEST_F(FaultTest, PrivateKeyIsInNoLogLineAndNoArtefact) {
  testsupport::WireGuardGo wireguard(interfaceName);
  ASSERT_TRUE(wireguard.ready());
  auto conn = startRegistered({std::string("PATH=") + kSystemPath});
  ASSERT_NE(conn, nullptr);
  conn->sendText(RegisterReply().text());
  ASSERT_TRUE(agent->waitForLine("WireGuard interface " + interfaceName + " configured", 10s));
  // Failures around the key are logged too: a reconnection and a peers update on a dead device.
  conn->drop();
  conn = expectRegistersAgain();
  ASSERT_NE(conn, nullptr);
  std::size_t mark = agent->lineCount();
  conn->sendText(RegisterReply().text());
  ASSERT_TRUE(waitAfter(mark, "WireGuard interface " + interfaceName + " configured"));

  std::string shown = testsupport::shellOutput("wg show " + interfaceName + " private-key");
  std::string hex = base64ToHex(shown);
  ASSERT_EQ(hex.size(), 64u) << shown;
  // The device clamps the key it stores, which changes the first and last bytes only; the 30
  // bytes between are the agent's own, whatever form they take.
  const std::vector<std::string> forbidden = {hex, upper(hex), hex.substr(2, 60),
                                              upper(hex.substr(2, 60)),
                                              shown.substr(0, shown.find_first_of("=\n"))};

  // The test's own artefact: the agent's log, written out for inspection.
  const auto artefact = std::filesystem::path(MESH_BINARY_DIR) / "tests" / "faults" /
                        ("secrets-" + interfaceName + ".log");
  {
    std::ofstream out(artefact);
    for (const auto& line : agent->rawLines()) {
      out << line << '\n';
    }
  }
  std::ifstream in(artefact);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(written.empty());

  for (const auto& secret : forbidden) {
    for (const auto& line : agent->rawLines()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "the log holds the private key";
    }
    EXPECT_EQ(written.find(secret), std::string::npos) << "the artefact holds the private key";
  }
  // The public key, which the agent registered, is no secret; the check above would catch it
  // only by mistake.
  std::filesystem::remove(artefact);
}

}  // namespace
}  // namespace mesh::faults
