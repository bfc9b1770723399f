// The controller goes away and comes back at random moments, 200 times: while the agent dials,
// during the opening handshake, between the frames of a message, and while the agent runs host
// commands for a registration reply. The agent must always come back and register, and its
// descriptors and memory must not grow with the number of reconnections. The same over ws:// and
// over wss:// with mutual TLS (a CA and certificates made for the run), where a restart can also
// fall in the TLS handshake and every dial reads the certificate files again.
#include "faults/fault_harness.h"
#include "support/test_pki.h"
#include "support/tls_serving.h"

#include <random>

namespace mesh::faults {
namespace {

enum class Fault {
  silentThenDrop,    // TCP accepted, the upgrade never answered, then the connection drops
  dropAfterAccept,   // the upgrade answered, then the connection drops before anything else
  partialFrameDrop,  // half a frame of a message, then the connection drops
  replyThenDrop,     // a registration reply (host commands start), then the connection drops
};

std::string halfFrame() {
  std::string frame = rawFrame(true, 0, 1, R"({"type":"peers","payload":[]})");
  return frame.substr(0, frame.size() / 2);
}

struct Usage {
  int descriptors;
  long residentKiB;
};

enum class Transport { ws, wss };

class ControllerRestarts : public FaultTest, public testing::WithParamInterface<Transport> {
 protected:
  static void SetUpTestSuite() { pki = new testsupport::TestPki; }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  void SetUp() override {
    FaultTest::SetUp();
    if (GetParam() == Transport::ws) return;
    const auto server = pki->issue("server", testsupport::forHosts({}, {"127.0.0.1"}));
    const auto client = pki->issue("client", testsupport::forClient("web-1"));
    controller = std::make_unique<ControllerServer>(testsupport::serving(server, pki->caFile()));
    ASSERT_TRUE(controller->tlsReady());
    controllerScheme = "wss://";
    tlsEnvironment = {"MESH_CONTROLLER_CA=" + pki->caFile(),
                      "MESH_CONTROLLER_CERT=" + client.certFile,
                      "MESH_CONTROLLER_KEY=" + client.keyFile};
  }

  // The agent's usage once it sits registered on a connection and reads.
  Usage settledUsage(ControllerConnection& conn) {
    expectHandles(conn, "settle");
    return {openDescriptors(agent->pid()), residentKiB(agent->pid())};
  }

  static testsupport::TestPki* pki;
  std::vector<std::string> tlsEnvironment;  // the CA and the client certificate, for wss://
};

testsupport::TestPki* ControllerRestarts::pki = nullptr;

TEST_P(ControllerRestarts, TwoHundredRestartsAtRandomMomentsAlwaysEndRegistered) {
  // `ip` is found but fails on the missing interface; what matters is that it runs.
  // In AddressSanitizer builds freed memory waits in a quarantine, which would count as growth.
  std::vector<std::string> environment = {
      std::string("PATH=") + kSystemPath,
      "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
  environment.insert(environment.end(), tlsEnvironment.begin(), tlsEnvironment.end());
  auto conn = startRegistered(environment);
  ASSERT_NE(conn, nullptr);
  if (GetParam() == Transport::wss) {
    EXPECT_EQ(conn->clientCertificateName(), "web-1");
  }

  // A few plain reconnections first, so that everything allocated once is in place.
  for (int i = 0; i < 3; ++i) {
    conn->drop();
    conn = expectRegistersAgain();
    ASSERT_NE(conn, nullptr);
  }
  const Usage before = settledUsage(*conn);
  conn->drop();
  const std::size_t connectionsBefore = controller->connectionCount();

  std::mt19937 random(20240601);
  auto upTo = [&](int ms) { return std::chrono::milliseconds(random() % (ms + 1)); };
  const int restarts = 200;
  int faultsApplied = 0;
  const auto startedAt = std::chrono::steady_clock::now();
  for (int restart = 0; restart < restarts; ++restart) {
    auto fault = static_cast<Fault>(random() % 4);
    controller->setHandshakeMode(fault == Fault::silentThenDrop
                                     ? controller_server::HandshakeMode::silent
                                     : controller_server::HandshakeMode::upgrade);
    ASSERT_TRUE(controller->startListening());
    // Up for a random time: about one restart in three finds the agent dialling.
    auto next = controller->waitForConnection(200ms + upTo(1800));
    if (next) {
      ++faultsApplied;
      // A connection accepted late, in an earlier mode, gets the silent treatment.
      switch (next->upgraded() ? fault : Fault::silentThenDrop) {
        case Fault::silentThenDrop:
          std::this_thread::sleep_for(upTo(300));
          break;
        case Fault::dropAfterAccept:
          break;
        case Fault::partialFrameDrop:
          EXPECT_EQ(next->nextMessage(5s).value_or("<none>"), registration);
          next->writeRaw(halfFrame());
          break;
        case Fault::replyThenDrop:
          EXPECT_EQ(next->nextMessage(5s).value_or("<none>"), registration);
          next->sendText(RegisterReply().text());
          std::this_thread::sleep_for(upTo(20));
          break;
      }
      next->drop();
    }
    controller->stopListening();             // the controller is "killed" ...
    std::this_thread::sleep_for(upTo(100));  // ... and restarted after a moment
    ASSERT_TRUE(alive(agent->pid())) << "restart " << restart;
  }
  const auto faultTime = std::chrono::steady_clock::now() - startedAt;

  // Back for good: the agent registers within one pause and one attempt.
  controller->setHandshakeMode(controller_server::HandshakeMode::upgrade);
  ASSERT_TRUE(controller->startListening());
  conn = expectRegistersAgain(20s);
  ASSERT_NE(conn, nullptr);
  const Usage after = settledUsage(*conn);

  const std::size_t reconnections = controller->connectionCount() - connectionsBefore;
  std::size_t readErrors = 0;
  std::size_t failedAttempts = 0;
  for (const auto& line : agent->messages()) {
    readErrors += line.starts_with("WebSocket read error: ") ? 1 : 0;
    failedAttempts += line.starts_with("Failed to reconnect: ") ? 1 : 0;
  }
  RecordProperty("restarts", restarts);
  RecordProperty("connections_accepted", static_cast<int>(reconnections));
  RecordProperty("faults_applied", faultsApplied);
  RecordProperty("failed_attempts", static_cast<int>(failedAttempts));
  std::printf(
      "restarts %d, connections accepted %zu (faults applied %d), failed attempts %zu, "
      "read errors %zu, %lld s; fds %d -> %d, VmRSS %ld -> %ld KiB\n",
      restarts, reconnections, faultsApplied, failedAttempts, readErrors,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(faultTime).count()),
      before.descriptors, after.descriptors, before.residentKiB, after.residentKiB);

  // Every accepted connection was a real reconnection; with 5 s pauses there are dozens.
  EXPECT_GE(reconnections, 20u);
  EXPECT_GE(faultsApplied, 20);
  EXPECT_EQ(after.descriptors, before.descriptors);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps bookkeeping for every thread that ever ran (one I/O thread per
  // connection), about 70 KiB per reconnection here: only the descriptors are bounded.
  RecordProperty("rss_growth_kib", static_cast<int>(after.residentKiB - before.residentKiB));
#elif defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps the freed chunks of every size class, with their redzones,
  // for reuse and never gives them back; the TLS handshakes' many sizes add up to about 2.3 MiB
  // here over wss:// (1.2–1.4 MiB over ws://), against 0.2 MiB in the default build, where the
  // tighter bound holds for both.
  EXPECT_LE(after.residentKiB, before.residentKiB + (GetParam() == Transport::wss ? 4096 : 2048));
#else
  EXPECT_LE(after.residentKiB, before.residentKiB + 2048);
#endif
}

INSTANTIATE_TEST_SUITE_P(Transports, ControllerRestarts,
                         testing::Values(Transport::ws, Transport::wss), [](const auto& info) {
                           return info.param == Transport::ws ? "Ws" : "Wss";
                         });

}  // namespace
}  // namespace mesh::faults
