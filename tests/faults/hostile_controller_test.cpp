// A hostile controller: huge, deep, broken and unusual messages and frames. After each the agent
// is alive and either still handles messages on the same connection or registers again.
#include "faults/fault_harness.h"

namespace mesh::faults {
namespace {

using controller_server::FrameKind;

// Adds a check to the end of its tests that the agent process outlived what it was sent.
class HostileController : public FaultTest {
 protected:
  void TearDown() override {
    // There is no agent if the test ended before starting one. The check runs while the fixture
    // still holds the process.
    if (agent) {
      EXPECT_TRUE(alive(agent->pid()));
    }
    FaultTest::TearDown();
  }
};

TEST_F(HostileController, HundredMegabytesOfGarbageIsRefusedAndTheConnectionStays) {
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  std::string garbage(100u << 20, '\0');
  // A fixed start value makes the garbage the same on each run; the unsigned arithmetic wraps
  // around by definition.
  std::uint32_t state = 12345;
  for (char& c : garbage) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(0x21 + (state >> 16) % 94);  // printable, and never valid JSON at '{'
  }
  // No JSON value starts with '#', so the message is refused whatever the other bytes are.
  garbage[0] = '#';
  std::size_t mark = agent->lineCount();
  ASSERT_TRUE(conn->sendText(garbage));
  // Frees the 100 MiB (104,857,600 bytes) before the wait, as the text is not needed again.
  garbage.clear();
  garbage.shrink_to_fit();
  EXPECT_TRUE(waitAfter(mark, "Failed to unmarshal message: ", 60s))
      << ::testing::PrintToString(agent->messages());
  expectHandles(*conn, "after-garbage");
}

TEST_F(HostileController, DeepNestingIsAFaultLineNotACrash) {
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  const std::size_t depth = 10001;
  std::size_t mark = agent->lineCount();
  // Deep at the top level and deep inside a payload.
  ASSERT_TRUE(conn->sendText(std::string(depth, '[') + std::string(depth, ']')));
  EXPECT_TRUE(waitAfter(mark, "Failed to unmarshal message: ", 10s));
  // The enclosing object counts as a level: 10000 arrays plus the object make 10001, one too many.
  // The message after this one has 9999 arrays and so reaches exactly 10000.
  ASSERT_TRUE(conn->sendText(R"({"type":"deep","payload":)" + std::string(depth - 1, '[') +
                             std::string(depth - 1, ']') + "}"));
  EXPECT_TRUE(waitAfter(mark, "Failed to unmarshal message: ", 10s))
      << ::testing::PrintToString(agent->messages());
  // One level less is within the limit.
  ASSERT_TRUE(conn->sendText(R"({"type":"deep","payload":)" + std::string(depth - 2, '[') +
                             std::string(depth - 2, ']') + "}"));
  EXPECT_EQ(waitAfter(mark, "Unknown message type: ", 10s), "Unknown message type: deep");
  expectHandles(*conn, "after-deep");
}

TEST_F(HostileController, InvalidUtf8EverywhereIsReplacedOrRefused) {
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  std::size_t mark = agent->lineCount();
  // In the kind: each invalid byte becomes U+FFFD.
  ASSERT_TRUE(
      conn->sendText("{\"type\":\"k\xff\xfe"
                     "d\xc3\"}"));
  // 0xff and 0xfe give one replacement each, and 0xc3 gives a third because no continuation byte
  // follows it. The literals are split before "d", which would otherwise be read as a further hex
  // digit of the escape.
  EXPECT_EQ(waitAfter(mark, "Unknown message type: ", 10s),
            "Unknown message type: k\xef\xbf\xbd\xef\xbf\xbd"
            "d\xef\xbf\xbd")
      << ::testing::PrintToString(agent->messages());
  // In a payload's texts: the handler goes on with what it could read.
  ASSERT_TRUE(
      conn->sendText("{\"type\":\"subnet_update\",\"payload\":{\"subnet_routes\":[{\"subnets\":["
                     "\"10.\xff.0.0/24\"],\"node_id\":\"\xc0\xaf\",\"active\":false}]}}"));
  // The count shows that the route was still read although its subnet and node id hold invalid
  // bytes.
  EXPECT_TRUE(waitAfter(mark, "Received subnet update: 1 routes", 10s))
      << ::testing::PrintToString(agent->messages());
  // Outside any text: not JSON.
  ASSERT_TRUE(conn->sendText("{\"type\":\"x\",\xff:1}"));
  EXPECT_TRUE(waitAfter(mark, "Failed to unmarshal message: ", 10s));
  // In a member name.
  ASSERT_TRUE(conn->sendText("{\"ty\xffpe\":\"x\",\"type\":\"named\"}"));
  // The damaged name does not count as "type", so the intact member after it decides.
  EXPECT_EQ(waitAfter(mark, "Unknown message type: ", 10s), "Unknown message type: named");
  // As a binary message.
  ASSERT_TRUE(conn->sendBinary("{\"type\":\"\xf8\x88\x80\x80\x80\"}"));
  // Checks only that a replacement character comes first, not how many the five bytes turn into.
  EXPECT_TRUE(waitAfter(mark, "Unknown message type: \xef\xbf\xbd", 10s))
      << ::testing::PrintToString(agent->messages());
  expectHandles(*conn, "after-utf8");
}

TEST_F(HostileController, OneByteFragmentsMakeOneMessage) {
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  const std::string message = R"({"type":"fragmented","payload":{"a":[1,2,3]}})";
  std::string frames;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // The first fragment carries the text opcode 1 and the later ones the continuation opcode 0;
    // FIN is set on the last alone.
    frames += rawFrame(i + 1 == message.size(), 0, i == 0 ? 1 : 0, message.substr(i, 1));
    // The message has 45 bytes, so pings follow the bytes at 3, 10, 17, 24, 31 and 38, and none
    // comes after the final fragment.
    if (i % 7 == 3) {
      frames += rawFrame(true, 0, 9, "mid");  // a ping between the fragments is allowed
    }
  }
  std::size_t mark = agent->lineCount();
  ASSERT_TRUE(conn->writeRaw(frames));
  EXPECT_EQ(waitAfter(mark, "Unknown message type: ", 10s), "Unknown message type: fragmented");
  expectHandles(*conn, "after-fragments");
}

TEST_F(HostileController, PingFloodIsAnsweredAndTheAgentStaysResponsive) {
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  const int pings = 10000;
  for (int i = 0; i < pings; ++i) {
    // The payload is the ping's number, which lets the pongs be matched to their pings below.
    ASSERT_TRUE(conn->ping(std::to_string(i)));
  }
  // The agent reads in order, so once this message is handled it has read all the pings before it.
  expectHandles(*conn, "after-flood", 60s);
  int pongs = 0;
  int inOrder = 0;
  // Ends once 2 s pass without a frame.
  while (auto frame = conn->nextFrame(2s)) {
    if (frame->kind == FrameKind::pong) {
      // Compares with the number of pongs seen so far: if pong 5 were lost, "6" would meet "5" and
      // the later ones would be off by one too.
      inOrder += frame->payload == std::to_string(pongs) ? 1 : 0;
      ++pongs;
    }
  }
  EXPECT_EQ(pongs, pings);
  EXPECT_EQ(inOrder, pings);
}

TEST_F(HostileController, CloseWithTheLongestReasonIsEchoedThenTheAgentRegistersAgain) {
  auto conn = startRegistered();
  ASSERT_NE(conn, nullptr);
  // A control frame carries at most 125 bytes and the close code takes two, which leaves 123 for
  // the reason.
  const std::string reason(123, 'r');
  ASSERT_TRUE(conn->close(4000, reason));
  std::optional<controller_server::Frame> frame;
  // Frames other than the close may arrive first and are skipped.
  while ((frame = conn->nextFrame(5s)) && frame->kind != FrameKind::close) {
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->closeCode, 4000);
  EXPECT_TRUE(agent->waitForLine("WebSocket read error: websocket: close 4000", 5s))
      << ::testing::PrintToString(agent->messages());
  auto again = expectRegistersAgain();
  ASSERT_NE(again, nullptr);
  expectHandles(*again, "after-close");
}

// Frames that break the protocol end the read; the agent reconnects and registers again.
TEST_F(HostileController, ReservedBitsAndOpcodesAreReadErrorsFollowedByAReconnection) {
  // The second argument of rawFrame sets the reserved bits: 4 is RSV1, 2 is RSV2 and 1 is RSV3, so
  // the ping case starts with 0x80 | 0x10 | 0x09 = 0x99.
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"RSV1 on text", rawFrame(true, 4, 1, R"({"type":"x"})")},
      {"RSV2 on text", rawFrame(true, 2, 1, R"({"type":"x"})")},
      {"RSV3 on ping", rawFrame(true, 1, 9, "p")},
      {"reserved data opcode 3", rawFrame(true, 0, 3, "data")},
      {"reserved control opcode 11", rawFrame(true, 0, 11, "ctl")},
  };
  auto conn = startRegistered();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Covers the first connection as well as the one that the previous case left behind.
    ASSERT_NE(conn, nullptr);
    // A new mark for each case keeps the read error of the case before from matching.
    std::size_t mark = agent->lineCount();
    ASSERT_TRUE(conn->writeRaw(c.frame));
    EXPECT_TRUE(waitAfter(mark, "WebSocket read error: ", 5s))
        << ::testing::PrintToString(agent->messages());
    // Ends the controller's side too, then the next case runs on the agent's new connection.
    conn->drop();
    conn = expectRegistersAgain();
    ASSERT_TRUE(alive(agent->pid()));
  }
  // The connection made after the last case has not been checked inside the loop.
  ASSERT_NE(conn, nullptr);
  expectHandles(*conn, "after-protocol-errors");
}

}  // namespace
}  // namespace mesh::faults
