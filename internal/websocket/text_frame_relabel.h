// Follows the byte stream that the controller sends (the HTTP answer to the upgrade, then
// frames) and relabels every text frame as a binary frame in place, before Beast parses it.
// Beast checks that text messages are valid UTF-8 and fails the connection otherwise, while the
// agent must take the bytes of text and binary messages alike, invalid UTF-8 included; the
// decoder replaces invalid bytes later. Only the opcode changes: lengths, masks and payloads pass
// untouched, and a continuation frame is relabelled by its first frame. Internal to the module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mesh::websocket {

class TextFrameRelabel {
 public:
  // Feeds the next `size` bytes read from the connection, rewriting opcodes in place.
  void feed(std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (state_ == State::payload) {
        std::uint64_t skip = remaining_ < size - i ? remaining_ : size - i;
        remaining_ -= skip;
        i += skip - 1;
        if (remaining_ == 0) state_ = State::first;
        continue;
      }
      step(data[i]);
    }
  }

 private:
  enum class State { http, first, length, extended, mask, payload };
  static constexpr std::uint8_t kOpcodeBits = 0x0f;
  static constexpr std::uint8_t kText = 0x1;
  static constexpr std::uint8_t kBinary = 0x2;

  void step(std::uint8_t& byte) {
    switch (state_) {
      case State::http:
        // The upgrade answer ends with an empty line; frames follow it.
        httpTail_ = (httpTail_ << 8) | byte;
        if ((httpTail_ & 0xffffffff) == 0x0d0a0d0a) state_ = State::first;
        return;
      case State::first:
        if ((byte & kOpcodeBits) == kText) {
          byte = static_cast<std::uint8_t>((byte & ~kOpcodeBits) | kBinary);
        }
        state_ = State::length;
        return;
      case State::length: {
        masked_ = (byte & 0x80) != 0;
        std::uint8_t length = byte & 0x7f;
        remaining_ = length < 126 ? length : 0;
        extended_ = length == 126 ? 2 : length == 127 ? 8 : 0;
        maskBytes_ = masked_ ? 4 : 0;
        state_ = extended_ > 0 ? State::extended : afterLength();
        return;
      }
      case State::extended:
        remaining_ = (remaining_ << 8) | byte;
        if (--extended_ == 0) state_ = afterLength();
        return;
      case State::mask:
        if (--maskBytes_ == 0) state_ = afterMask();
        return;
      case State::payload:
        return;
    }
  }

  State afterLength() const { return maskBytes_ > 0 ? State::mask : afterMask(); }
  State afterMask() const { return remaining_ > 0 ? State::payload : State::first; }

  State state_ = State::http;
  std::uint32_t httpTail_ = 0;
  bool masked_ = false;
  int extended_ = 0;
  int maskBytes_ = 0;
  std::uint64_t remaining_ = 0;
};

}  // namespace mesh::websocket
