/*
 * Checks the relabelling by building a stream of an upgrade answer plus hand-made frames, feeding
 * it in pieces of several sizes and comparing the bytes with the expected ones. Input and
 * expectation come from the same frame() helper and differ only in the first header byte.
 */
#include "websocket/text_frame_relabel.h"

#include <gtest/gtest.h>

#include <string>

namespace mesh::websocket {
namespace {

// Encodes one frame with the shortest length form that fits: 300 bytes give 126, 0x01, 0x2c, while
// 70000 need 127 and eight bytes, high byte first. `first` is written as given, so callers choose
// the final bit, reserved bits and opcode.
std::string frame(std::uint8_t first, const std::string& payload, bool masked = false) {
  std::string out(1, static_cast<char>(first));
  std::uint8_t maskBit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(maskBit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    }
  }
  if (masked) out += std::string("\x00\x00\x00\x00", 4);
  return out + payload;
}

const std::string kAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// Text frames become binary ones; nothing else changes, however the bytes are split into reads.
TEST(TextFrameRelabel, RelabelsTextFramesOnlyWhateverTheReadSizes) {
  const std::string big(70000, '\x01');  // payload bytes that look like text headers
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"text", frame(0x81, "{\"type\":\"\xff\"}"), frame(0x82, "{\"type\":\"\xff\"}")},
      {"binary and ping untouched", frame(0x82, "b") + frame(0x89, "p"),
       frame(0x82, "b") + frame(0x89, "p")},
      {"fragments: first relabelled, continuations kept",
       frame(0x01, "\x81") + frame(0x89, "") + frame(0x80, "\x81"),
       frame(0x02, "\x81") + frame(0x89, "") + frame(0x80, "\x81")},
      {"16-bit length", frame(0x81, std::string(300, '\x81')) + frame(0x81, "x"),
       frame(0x82, std::string(300, '\x81')) + frame(0x82, "x")},
      {"64-bit length", frame(0x81, big) + frame(0x81, ""), frame(0x82, big) + frame(0x82, "")},
      {"masked (refused later by the parser, still followed)",
       frame(0x81, "m", true) + frame(0x81, "n"), frame(0x82, "m", true) + frame(0x82, "n")},
      {"reserved bits kept", frame(0xc1, "r"), frame(0xc2, "r")},
  };
  for (const auto& c : cases) {
    // Reads of 1 split every header and length between calls; 4096 delivers the answer and a short
    // case in one call but cuts the 70000-byte payload into many.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      std::string bytes = kAnswer + c.in;
      TextFrameRelabel relabel;
      for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        relabel.feed(reinterpret_cast<std::uint8_t*>(bytes.data()) + at,
                     std::min(chunk, bytes.size() - at));
      }
      EXPECT_EQ(bytes.substr(0, kAnswer.size()), kAnswer);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, which can exceed
      // 70000 bytes.
      EXPECT_TRUE(bytes.substr(kAnswer.size()) == c.out);
    }
  }
}

}  // namespace
}  // namespace mesh::websocket
