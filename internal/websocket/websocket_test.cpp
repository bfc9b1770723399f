// The client against the controller fixture on loopback.
#include "websocket/websocket.h"

#include "controller_server/controller_server.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace mesh::websocket {
namespace {

using namespace std::chrono_literals;
using controller_server::ControllerServer;
using controller_server::FrameKind;
using controller_server::HandshakeMode;

// Bounds the waits on the fixture's side only. The client's read() takes no timeout, so a read
// that neither a message nor a failure ends keeps its test blocked.
constexpr auto kWait = 10s;

// address() already holds host and port, as the Host header checks below rely on. The path matters
// too: the fixture turns down an upgrade on another one, such as "/elsewhere".
std::string urlOf(const ControllerServer& controller) {
  return "ws://" + controller.address() + "/ws";
}

// Dials the fixture and returns both ends.
struct Connected {
  std::unique_ptr<Conn> client;
  std::shared_ptr<controller_server::ControllerConnection> server;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed dial
// both ends are null, so a caller's ASSERT_NE on `server` also stops it before it touches
// `client`. error() is evaluated only when the expectation fails.
Connected connect(ControllerServer& controller) {
  auto dialled = Conn::dial(urlOf(controller));
  EXPECT_TRUE(dialled.ok()) << dialled.error().message();
  if (!dialled.ok()) return {};
  return {std::move(*dialled), controller.waitForConnection(kWait)};
}

class WebSocketTest : public testing::Test {
 protected:
  // The dial goes through a proxy when the environment names one, so a developer's own settings
  // would lead the tests away from the loopback fixture. The variables stay unset for the rest of
  // the process.
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
  }
};

TEST_F(WebSocketTest, HandshakeCarriesOnlyTheUpgradeHeaders) {
  ControllerServer controller;
  auto [client, server] = connect(controller);
  ASSERT_NE(server, nullptr);
  const auto request = server->request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/ws");
  EXPECT_EQ(request.header("Host"), controller.address());
  EXPECT_EQ(request.header("Upgrade"), "websocket");
  EXPECT_EQ(request.header("Connection"), "Upgrade");
  EXPECT_EQ(request.header("Sec-WebSocket-Version"), "13");
  // A key of 16 bytes in base64: six groups of four characters, padding included, make 24. A
  // missing header counts as length 0 and fails here too.
  EXPECT_EQ(request.header("Sec-WebSocket-Key").value_or("").size(), 24u);
  for (const char* absent :
       {"Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions", "Origin", "Cookie"}) {
    EXPECT_EQ(request.count(absent), 0u) << absent;
  }
  // Closes the list: the five headers checked above and nothing else. The default DialOptions
  // leave userAgent empty, so no User-Agent is among them; a new default header has to be added
  // here.
  EXPECT_EQ(request.headers.size(), 5u);
}

TEST_F(WebSocketTest, AddressWithoutPortIsDialledOnPort80) {
  controller_server::ControllerOptions options;
  options.port = 80;
  ControllerServer controller(options);
  // Binding a port this low often needs extra rights, so the test is skipped when the fixture
  // ended up elsewhere.
  if (controller.port() != 80) GTEST_SKIP() << "port 80 on 127.0.0.1 is taken";
  auto dialled = Conn::dial("ws://127.0.0.1/ws");
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  auto server = controller.waitForConnection(kWait);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->request().header("Host"), "127.0.0.1");
}

TEST_F(WebSocketTest, Ipv6LiteralKeepsItsBracketsInTheHostHeader) {
  controller_server::ControllerOptions options;
  // The fixture takes the bare address, while the URL below needs brackets to tell the address's
  // colons from the one before the port.
  options.address = "::1";
  ControllerServer controller(options);
  if (controller.port() == 0) GTEST_SKIP() << "no IPv6 loopback";
  auto dialled = Conn::dial("ws://[::1]:" + std::to_string(controller.port()) + "/ws");
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  auto server = controller.waitForConnection(kWait);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->request().header("Host"), "[::1]:" + std::to_string(controller.port()));
}

TEST_F(WebSocketTest, AnswerThatIsNotAnUpgradeIsABadHandshake) {
  ControllerServer controller;
  controller.setHandshakeMode(HandshakeMode::answer200);
  auto dialled = Conn::dial(urlOf(controller));
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error().message(), "websocket: bad handshake");
}

TEST_F(WebSocketTest, WrongPathIsABadHandshake) {
  ControllerServer controller;
  // Differs from urlOf() in the path alone. The caller sees the same error text as for a 200
  // answer.
  auto dialled = Conn::dial("ws://" + controller.address() + "/elsewhere");
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error().message(), "websocket: bad handshake");
}

TEST_F(WebSocketTest, RefusedConnectionSaysSo) {
  ControllerServer controller;
  // The port is known but no longer accepts, so the kernel refuses the connection at once and no
  // timeout is involved.
  controller.stopListening();
  auto dialled = Conn::dial(urlOf(controller));
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error().message(),
            "dial tcp " + controller.address() + ": connect: connection refused");
}

TEST_F(WebSocketTest, SilentServerFailsTheDialAtTheHandshakeTimeout) {
  ControllerServer controller;
  controller.setHandshakeMode(HandshakeMode::silent);
  // Aggregate initialisation: 200ms lands in handshakeTimeout because it is the first member of
  // DialOptions, and the others keep their defaults.
  auto dialled = Conn::dial(urlOf(controller), DialOptions{200ms});
  ASSERT_FALSE(dialled.ok());
  EXPECT_TRUE(dialled.error().message().ends_with(": i/o timeout")) << dialled.error().message();
  // The TCP connection did come up; only the handshake answer was missing. That is why there is a
  // server end to wait for although the dial failed.
  auto server = controller.waitForConnection(kWait);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->waitForEnd(kWait));  // the client gave up and closed its socket
}

TEST_F(WebSocketTest, TextAndBinaryMessagesAreDeliveredWhole) {
  ControllerServer controller;
  auto [client, server] = connect(controller);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->sendText(R"({"type":"pong"})"));
  // The length is given because the first byte is NUL: built from the bare literal, the string
  // would be empty. Both messages are sent before the first read, so the second has to wait for
  // its own read.
  ASSERT_TRUE(server->sendBinary(std::string("\x00\x01\xff", 3)));
  auto text = client->read();
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"type":"pong"})");
  auto binary = client->read();
  ASSERT_TRUE(binary.ok()) << binary.error().message();
  EXPECT_EQ(*binary, std::string("\x00\x01\xff", 3));
}

TEST_F(WebSocketTest, LargeMessageIsDelivered) {
  ControllerServer controller;
  auto [client, server] = connect(controller);
  ASSERT_NE(server, nullptr);
  std::string big(20 * 1024 * 1024, 'x');
  // A different last byte makes a lost or shifted tail show up in the comparison.
  big.back() = 'y';
  // Reads on a thread of its own, since 20 MiB is more than socket buffers usually hold and a
  // blocking send would wait for a reader. Without std::launch::async the read might not start
  // before get().
  auto reader = std::async(std::launch::async, [&] { return client->read(); });
  ASSERT_TRUE(server->sendText(big));
  auto received = reader.get();
  ASSERT_TRUE(received.ok()) << received.error().message();
  EXPECT_EQ(received->size(), big.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two 20 MiB strings.
  EXPECT_TRUE(*received == big);
}

// In each frame the first byte holds the FIN bit and opcode, the second the length: 0x01 is text
// without FIN, 0x00 a continuation, 0x80 a continuation with FIN. Three frames of 2 + 1 bytes give
// the 9. The literals are split so that a letter such as "a" is not taken as another digit of the
// hex escape before it.
TEST_F(WebSocketTest, FragmentedMessageIsReassembled) {
  ControllerServer controller;
  auto [client, server] = connect(controller);
  ASSERT_NE(server, nullptr);
  // "abc" as three one-byte frames: text, continuation, final continuation.
  ASSERT_TRUE(
      server->writeRaw(std::string("\x01\x01"
                                   "a"
                                   "\x00\x01"
                                   "b"
                                   "\x80\x01"
                                   "c",
                                   9)));
  auto received = client->read();
  ASSERT_TRUE(received.ok()) << received.error().message();
  EXPECT_EQ(*received, "abc");
}

TEST_F(WebSocketTest, WrittenTextArrivesAsTextMessages) {
  ControllerServer controller;
  auto [client, server] = connect(controller);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(client->writeText(R"({"type":"register"})").ok());
  auto frame = server->nextFrame(kWait);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, FrameKind::text);
  EXPECT_EQ(frame->payload, R"({"type":"register"})");
}

TEST_F(WebSocketTest, PingIsAnsweredWithTheSamePayload) {
  ControllerServer controller;
  auto [client, server] = connect(controller);
  ASSERT_NE(server, nullptr);
  // Pings are answered inside read(), so one has to be running. The ping does not end it: it stays
  // blocked until "done" arrives.
  auto reader = std::async(std::launch::async, [&] { return client->read(); });
  ASSERT_TRUE(server->ping("payload-123"));
  auto pong = server->nextFrame(kWait);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, FrameKind::pong);
  EXPECT_EQ(pong->payload, "payload-123");
  ASSERT_TRUE(server->sendText("done"));
  EXPECT_EQ(reader.get().value(), "done");
}

// A close from the controller, with a code, without one, or with a reason: the read reports it,
// the client echoes the code it got (none for none), every later read fails the same, and the
// connection ends with the close handshake done.
struct CloseCase {
  const char* name;
  // nullopt sends a close frame without a code.
  std::optional<std::uint16_t> code;
  std::string_view reason;
  std::string message;
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class WebSocketClose : public WebSocketTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(WebSocketClose, IsReportedEchoedAndEveryLaterReadFailsTheSame) {
  const CloseCase& c = GetParam();
  ControllerServer controller;
  auto [client, server] = connect(controller);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->close(c.code, c.reason));
  auto first = client->read();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), c.message);
  // The echo is sent by the read above, so the read has to come first.
  auto echo = server->nextFrame(kWait);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->kind, FrameKind::close);
  // Compares optionals: in the WithoutCode case both are nullopt. The 1005 in the error text is
  // only reported locally and never sent.
  EXPECT_EQ(echo->closeCode, c.code);
  auto second = client->read();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), first.error().message());
  auto end = server->waitForEnd(kWait);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->closeFrameReceived);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, WebSocketClose,
    testing::Values(CloseCase{"Normal", 1000, {}, "websocket: close 1000 (normal)"},
                    CloseCase{"WithoutCode", std::nullopt, {}, "websocket: close 1005 (no status)"},
                    CloseCase{"GoingAwayWithReason", 1001, "restarting",
                              "websocket: close 1001 (going away): restarting"}),
    [](const testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST_F(WebSocketTest, DroppedConnectionEndsTheRead) {
  ControllerServer controller;
  auto [client, server] = connect(controller);
  ASSERT_NE(server, nullptr);
  // Ends the connection without a close frame, so the client itself supplies 1006, a code that
  // never travels in a frame.
  server->drop();
  auto read = client->read();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST_F(WebSocketTest, BrokenFrameFailsTheRead) {
  ControllerServer controller;
  auto [client, server] = connect(controller);
  ASSERT_NE(server, nullptr);
  // 0xf1 is 1111 0001 in binary: FIN, three reserved bits, then opcode 1 for text. Reserved bits
  // are valid only with a negotiated extension, and the client offers none.
  ASSERT_TRUE(server->writeRaw(std::string("\xf1\x01x", 3)));  // reserved bits set
  auto read = client->read();
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().message().starts_with("websocket: ")) << read.error().message();
  auto again = client->read();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), read.error().message());
}

TEST_F(WebSocketTest, WritesGoOnWhileAReadIsBlocked) {
  ControllerServer controller;
  auto [client, server] = connect(controller);
  ASSERT_NE(server, nullptr);
  auto reader = std::async(std::launch::async, [&] { return client->read(); });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    // `w` is captured by value because the loop changes it while the threads run. The references
    // stay valid because the writers are joined below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(client->writeText(fmt::format("{}-{}", w, i)).ok());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::map<int, int> next;  // each writer's messages arrive whole and in its order
  for (int n = 0; n < 150; ++n) {
    auto message = server->nextMessage(kWait);
    ASSERT_TRUE(message);
    // "2-17" gives writer 2. Writers may interleave freely, but next[w] starts at 0 and demands
    // each one's messages without a gap or swap; 3 writers with 50 messages make the 150.
    const int w = std::stoi(message->substr(0, message->find('-')));
    EXPECT_EQ(*message, fmt::format("{}-{}", w, next[w]++));
  }
  ASSERT_TRUE(server->sendText("unblock"));
  EXPECT_EQ(reader.get().value(), "unblock");
}

TEST_F(WebSocketTest, CloseFromAnotherThreadEndsABlockedReadWithoutACloseFrame) {
  ControllerServer controller;
  auto [client, server] = connect(controller);
  ASSERT_NE(server, nullptr);
  auto reader = std::async(std::launch::async, [&] { return client->read(); });
  // Make sure the read is under way: a pong comes back only from a running read.
  ASSERT_TRUE(server->ping("x"));
  ASSERT_TRUE(server->nextFrame(kWait));
  std::thread closer([&] { client->close(); });
  closer.join();
  auto read = reader.get();
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().message().ends_with("use of closed network connection"))
      << read.error().message();
  auto end = server->waitForEnd(kWait);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->closeFrameReceived);
  // Closing is final for writes as well as for the blocked read.
  EXPECT_FALSE(client->writeText("late").ok());
}

// Counts "." and ".." too and, for /proc/self/fd, the descriptor opendir itself holds. These
// extras are the same in each call, so only differences between counts mean anything. A directory
// that cannot be opened gives 0.
std::size_t entriesIn(const char* directory) {
  std::size_t count = 0;
  if (DIR* dir = opendir(directory)) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

TEST_F(WebSocketTest, ManyDialsLeakNoDescriptorsOrThreads) {
  ControllerServer controller;
  auto once = [&] {
    auto [client, server] = connect(controller);
    ASSERT_NE(server, nullptr);
    server->close(1000);
    EXPECT_FALSE(client->read().ok());
  };
  once();  // first use sets up whatever lives for the whole process
  const auto fds = entriesIn("/proc/self/fd");
  const auto threads = entriesIn("/proc/self/task");
  for (int i = 0; i < 200; ++i) once();
  controller.setHandshakeMode(HandshakeMode::answer200);
  // Covers the failure path as well: a dial that gives no Conn must still release its socket and
  // any thread it started.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(Conn::dial(urlOf(controller)).ok());
  // The fixture's own sockets close with some delay after each connection ends.
  for (int i = 0; i < 100 && entriesIn("/proc/self/fd") > fds; ++i) {
    // Polls for at most 100 × 20 ms = 2 s and stops as soon as the count is back at the baseline.
    std::this_thread::sleep_for(20ms);
  }
  // Not an exact match: the baseline was taken right after the first connection ended, when the
  // fixture might still have held its socket, so the count may end up lower.
  EXPECT_LE(entriesIn("/proc/self/fd"), fds);
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
}

}  // namespace
}  // namespace mesh::websocket
