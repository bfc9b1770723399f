// The calls of one accepted connection: each hands its work to the server's I/O thread through
// the connection's outbox and waits for the outcome, or reads what the I/O thread recorded.
#include "controller_server/connection_state.h"

#include <strings.h>

#include <algorithm>

namespace mesh::controller_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// The WebSocket protocol allows a control frame at most 125 payload bytes, and Beast's ping_data
// has just that fixed capacity, so ping tests the size before it fills one.
constexpr std::size_t kMaxControlPayload = 125;

// Header names match without regard to case. The lengths are compared first because strncasecmp
// then reads a.size() bytes of both views: "Host" equals "host", but not "Hosts".
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The first header of that name wins; count tells whether there were more. A header with an empty
// value gives an empty string, not nullopt.
std::optional<std::string> UpgradeRequest::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (sameName(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::size_t UpgradeRequest::count(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(),
                       [&](const Header& header) { return sameName(header.name, name); });
}

ControllerConnection::ControllerConnection(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

ControllerConnection::~ControllerConnection() = default;

bool ControllerConnection::upgraded() const { return state_->isUpgraded(); }

// Returns a copy made under the lock, so the caller holds nothing that the I/O thread could still
// change.
std::string ControllerConnection::clientCertificateName() const {
  std::lock_guard lock(state_->mu);
  return state_->clientCertificateName;
}

std::string ControllerConnection::tlsFailure() const {
  std::lock_guard lock(state_->mu);
  return state_->tlsFailure;
}

UpgradeRequest ControllerConnection::request() const {
  std::lock_guard lock(state_->mu);
  return state_->request;
}

// The condition is tested before the first wait, so a frame already queued is returned at once and
// a zero timeout merely polls. Only the queue is watched: the end of the connection does not cut
// the wait short, and callers learn of it from waitForEnd.
std::optional<Frame> ControllerConnection::nextFrame(milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->frames.empty(); })) {
    return std::nullopt;
  }
  Frame frame = std::move(state_->frames.front());
  state_->frames.pop_front();
  return frame;
}

std::optional<std::string> ControllerConnection::nextMessage(milliseconds timeout) {
  // Fixed once, so that skipped frames do not extend the wait: with a timeout of 200 ms, a control
  // frame taken after 150 ms leaves 50 ms for the next one.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the remainder is negative; clamped to zero, it still lets nextFrame hand
    // over a frame that is already queued.
    auto frame = nextFrame(std::max(left, milliseconds(0)));
    if (!frame) return std::nullopt;
    // A frame of another kind is already off the queue here and is dropped, so a caller who wants
    // to see control frames must use nextFrame instead.
    if (frame->kind == FrameKind::text || frame->kind == FrameKind::binary) {
      return std::move(frame->payload);
    }
  }
}

bool ControllerConnection::sendText(std::string_view text) {
  return state_->sendMessage(text, true);
}

// Hands back the future without waiting for it, so a caller can queue messages on many connections
// under a lock and collect the outcomes later, as ControllerLoop does in queue and report.
std::future<bool> ControllerConnection::queueText(std::string text) {
  return state_->queueMessage(std::move(text), true);
}

bool ControllerConnection::sendBinary(std::string_view bytes) {
  return state_->sendMessage(bytes, false);
}

bool ControllerConnection::ping(std::string_view payload) {
  if (!state_->isUpgraded() || payload.size() > kMaxControlPayload) return false;
  websocket::ping_data data(payload.begin(), payload.end());
  auto* state = state_.get();
  return state_->submit([state, data](auto done) {
    state->ws.async_ping(data, [done](beast::error_code error) { done(!error); });
  });
}

bool ControllerConnection::close(std::optional<std::uint16_t> code, std::string_view reason) {
  if (!state_->isUpgraded()) return false;
  websocket::close_reason closeReason;
  // Without a code closeReason stays empty, Beast sends a close frame with no payload, and a
  // reason passed in is dropped.
  if (code)
    closeReason = websocket::close_reason(static_cast<websocket::close_code>(*code),
                                          beast::string_view(reason.data(), reason.size()));
  // Shared ownership, because done(true) does not wait for the handshake: the handler of
  // async_close may run after this call has returned and the connection object is gone.
  auto state = state_;
  return state_->submit([state, closeReason](auto done) {
    // The handshake ends when the client answers; the answer is recorded by the read loop.
    state->ws.async_close(closeReason, [state](beast::error_code error) {
      // Beast's close operation reads the client's answer itself, past the control callback.
      if (error) return;
      bool recorded;
      {
        // The flag is copied out under the lock, so recordClose is called without mu held, and
        // only when the answer is not recorded yet.
        std::lock_guard lock(state->mu);
        recorded = state->closeFrameReceived;
      }
      if (!recorded) state->recordClose();
    });
    // True means that the close was started, not that the client answered; waitForEnd reports how
    // the connection ended.
    done(true);
  });
}

bool ControllerConnection::writeRaw(std::string_view bytes) {
  // net::buffer only refers to the bytes, so the completion handler holds this copy until the
  // write is over. The write goes in beneath the WebSocket layer, which adds no frame header to
  // it.
  auto data = std::make_shared<std::string>(bytes);
  auto* state = state_.get();
  return state_->submit([state, data](auto done) {
    net::async_write(state->ws.next_layer(), net::buffer(*data),
                     [data, done](beast::error_code error, std::size_t) { done(!error); });
  });
}

void ControllerConnection::drop() {
  auto* state = state_.get();
  (void)state_->submit([state](auto done) {
    beast::error_code ignored;
    // Closes the lowest layer directly, with no close frame first. The error is ignored, and the
    // call counts as done either way.
    beast::get_lowest_layer(state->ws).close(ignored);
    done(true);
  });
}

void ControllerConnection::stopReading() {
  auto* state = state_.get();
  (void)state_->submit([state](auto done) {
    // Set before the cancel, so that the handlers of the aborted operations find it set. Unlike
    // drop, cancelling leaves the socket open.
    state->readingStopped = true;
    beast::error_code ignored;
    state->socket().cancel(ignored);
    done(true);
  });
}

// The recorded end is copied, not taken, so later calls return it again. With a zero timeout this
// is a poll, which is how ControllerLoop::serve uses it once no message is waiting.
std::optional<ConnectionEnd> ControllerConnection::waitForEnd(milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->end.has_value(); })) {
    return std::nullopt;
  }
  return state_->end;
}

}  // namespace mesh::controller_server
