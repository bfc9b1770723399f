// The control connection's WebSocket client (RFC 6455 over plain TCP, through an HTTP CONNECT or
// SOCKS5 proxy when the environment names one). One thread reads while another writes and a third
// closes; frames never interleave.
#pragma once

#include "errors/result.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::websocket {

// The transport liveness check of an established connection (TCP keep-alive and
// TCP_USER_TIMEOUT): a peer that stops answering at the TCP level fails the connection once
// userTimeout passes without an answer. On an idle connection a probe goes out after `idle` of
// silence and then every `interval` (with a user timeout set, the kernel goes by it rather than by
// the probe count); on a busy one the data stays unacknowledged. An answered probe starts the
// count again, so a peer that is alive is never dropped. The defaults give up a dead controller
// within 2 minutes, counting the 30 seconds an update may wait for its tick. Tests may shorten
// them; the agent always runs with the defaults.
struct TcpLiveness {
  std::chrono::seconds idle{30};
  std::chrono::seconds interval{10};
  int probes = 3;
  std::chrono::milliseconds userTimeout{std::chrono::seconds(60)};
};

struct DialOptions {
  // Bounds the whole dial: name resolution, TCP, proxy tunnel and the opening handshake.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(45)};
  // Sent as the opening handshake's User-Agent header when not empty.
  std::string userAgent{};
  TcpLiveness liveness{};
};

class Conn {
 public:
  // Dials a "ws://host[:port]/path" URL. An answer that is not a valid upgrade fails with
  // "websocket: bad handshake".
  static Result<std::unique_ptr<Conn>> dial(std::string_view url, const DialOptions& options = {});

  virtual ~Conn() = default;

  // Blocks until one whole data message (text or binary) has arrived and gives its bytes. Pings
  // are answered with a pong of the same payload and a close with a close of the same code,
  // inside the read. After a failure every later read fails at once with the same error.
  virtual Result<std::string> read() = 0;

  // Writes one text message.
  virtual Status writeText(std::string_view text) = 0;

  // Shuts the connection at once, without a close message; a blocked read ends with an error, and
  // so does a write that waits for a peer that stopped reading. Any thread may call it, also
  // while another is blocked in read or writeText.
  virtual void close() = 0;

  // The address at the other end of the TCP connection (the controller, or the proxy that carries
  // the connection to it) as address text, such as "127.0.0.1" or "fd00::1". Fixed once dialled.
  virtual const std::string& remoteAddress() const = 0;

  // True when the connection's I/O thread runs a task handed to it within `within`: the thread
  // that answers pings and carries every read and write is alive. Any thread may call it.
  virtual bool answers(std::chrono::milliseconds within) = 0;

  // Every address the dial's name resolution gave for the host it connected to (the controller,
  // or the proxy), as address text, in the resolver's order. Fixed once dialled.
  virtual const std::vector<std::string>& resolvedAddresses() const = 0;
  // Whether the connection goes through a proxy (and so the addresses above are the proxy's).
  virtual bool throughProxy() const = 0;
};

}  // namespace mesh::websocket
