// The user-space backend: one UNIX stream connection per request to <dir>/<name>.sock, a request
// written whole, the reply read up to its blank line.
#include "wgctrl/uapi_backend.h"

#include "errors/errno_text.h"

#include "wgctrl/uapi_protocol.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace mesh::wgctrl::detail {
namespace {

// No limit on peers, but a reply this large is no honest one; reading stops there.
constexpr std::size_t kMaxReplySize = std::size_t{256} << 20;
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes the whole request. The implementation may stop reading and close early on a bad
// request while its errno reply is still waiting to be read: a broken pipe only ends the writing.
Status sendRequest(int fd, std::string_view request) {
  while (!request.empty()) {
    ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) return success();
      return errorf("failed to send request: {}", errnoText(errno));
    }
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  return success();
}

// A get reply names the private key. The buffer it is read into wipes every byte it lets go of:
// the old storage when it grows, and all of it when a read fails half-way.
class ReplyBuffer {
 public:
  explicit ReplyBuffer(std::size_t size) : bytes_(size, '\0') {}
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;
  ~ReplyBuffer() { sodium_memzero(bytes_.data(), bytes_.size()); }

  char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  void doubleSize() {
    std::string bigger(bytes_.size() * 2, '\0');
    std::memcpy(bigger.data(), bytes_.data(), bytes_.size());
    sodium_memzero(bytes_.data(), bytes_.size());
    bytes_.swap(bigger);
  }
  // The first `used` bytes, handed over; the rest of the storage is wiped first.
  std::string release(std::size_t used) {
    sodium_memzero(bytes_.data() + used, bytes_.size() - used);
    bytes_.resize(used);
    return std::exchange(bytes_, std::string());
  }

 private:
  std::string bytes_;
};

// Reads up to the blank line that ends a reply, or to the end of the stream (the parser then
// finds the reply truncated).
Result<std::string> readReply(int fd) {
  ReplyBuffer buffer(kReadChunk);
  std::size_t used = 0;
  std::size_t lineStart = 0;
  while (true) {
    if (used == buffer.size()) buffer.doubleSize();
    ssize_t got = ::recv(fd, buffer.data() + used, buffer.size() - used, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) break;
      return errorf("failed to read reply: {}", errnoText(errno));
    }
    if (got == 0) break;
    std::size_t before = used;
    used += static_cast<std::size_t>(got);
    std::string_view received(buffer.data(), used);
    if (auto end = uapi::findReplyEnd(received, before)) {
      return buffer.release(*end);
    }
    if (std::size_t newline = received.rfind('\n');
        newline != std::string_view::npos && newline >= before) {
      lineStart = newline + 1;
    }
    if (used - lineStart > uapi::kMaxLineLength) return errorf("reply line too long");
    if (used > kMaxReplySize) return errorf("reply too large");
  }
  return buffer.release(used);
}

class UserspaceBackend final : public Backend {
 public:
  explicit UserspaceBackend(std::string socketDir) : socketDir_(std::move(socketDir)) {}

  Result<std::optional<Device>> device(std::string_view name) override {
    auto reply = exchange(name, uapi::kGetRequest);
    if (!reply.ok()) return wrap(reply.error(), name);
    if (!reply->has_value()) return std::optional<Device>();
    auto device = uapi::parseGetReply(**reply);
    // The reply names the private key: leave none of it in freed memory.
    sodium_memzero((*reply)->data(), (*reply)->size());
    if (!device.ok()) return wrap(device.error(), name);
    device->name = std::string(name);
    return std::optional<Device>(std::move(*device));
  }

  Result<bool> configureDevice(std::string_view name, const Config& config) override {
    std::string request = uapi::encodeSetRequest(config);
    auto reply = exchange(name, request);
    sodium_memzero(request.data(), request.size());
    if (!reply.ok()) return wrap(reply.error(), name);
    if (!reply->has_value()) return false;
    auto status = uapi::parseSetReply(**reply);
    if (!status.ok()) return wrap(status.error(), name);
    return true;
  }

  Status close() override { return success(); }

 private:
  static Error wrap(const Error& error, std::string_view name) {
    return error.wrap(fmt::format("user-space device {}", name));
  }

  // One request on a connection of its own: the protocol swallows whatever follows a set=1 on
  // the same connection. nullopt: no implementation serves a device of that name.
  Result<std::optional<std::string>> exchange(std::string_view name, std::string_view request) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = fmt::format("{}/{}.sock", socketDir_, name);
    // No device can have such a name, and a slash would leave the directory.
    if (name.empty() || name.find('/') != std::string_view::npos ||
        path.size() >= sizeof(address.sun_path)) {
      return std::optional<std::string>();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return errorf("failed to open socket: {}", errnoText(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      // No socket file (or no directory): no such device. A socket file that nobody listens on
      // is left behind by an implementation that was killed.
      if (errno == ENOENT || errno == ENOTDIR || errno == ECONNREFUSED) {
        return std::optional<std::string>();
      }
      return errorf("failed to connect to {}: {}", path, errnoText(errno));
    }
    MESH_TRY(sendRequest(fd.get(), request));
    MESH_ASSIGN_OR_RETURN(std::string reply, readReply(fd.get()));
    return std::optional<std::string>(std::move(reply));
  }

  std::string socketDir_;
};

}  // namespace

std::unique_ptr<Backend> openUserspaceBackend(std::string socketDir) {
  return std::make_unique<UserspaceBackend>(std::move(socketDir));
}

std::unique_ptr<Backend> openUserspaceBackend() {
  return openUserspaceBackend(std::string(kUserspaceSocketDir));
}

}  // namespace mesh::wgctrl::detail
