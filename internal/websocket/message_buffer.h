// The dynamic buffer that Beast reads one message into. Internal to the module.
#pragma once

#include <boost/asio/buffer.hpp>

#include <new>
#include <stdexcept>
#include <string>

namespace mesh::websocket {

// The message being read: a string growing as frames arrive. Running out of memory while it grows
// becomes a read error ("buffer overflow": Beast takes a length_error from prepare as one) instead
// of an exception that would end the I/O thread.
class MessageBuffer {
 public:
  using Inner =
      boost::asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>;
  using const_buffers_type = Inner::const_buffers_type;
  using mutable_buffers_type = Inner::mutable_buffers_type;

  explicit MessageBuffer(std::string& text) : inner_(text) {}
  std::size_t size() const { return inner_.size(); }
  std::size_t max_size() const { return inner_.max_size(); }
  std::size_t capacity() const { return inner_.capacity(); }
  const_buffers_type data() const { return inner_.data(); }
  mutable_buffers_type prepare(std::size_t n) {
    try {
      return inner_.prepare(n);
    } catch (const std::bad_alloc&) {
      throw std::length_error("out of memory");
    }
  }
  void commit(std::size_t n) { inner_.commit(n); }
  void consume(std::size_t n) { inner_.consume(n); }

 private:
  Inner inner_;
};

}  // namespace mesh::websocket
