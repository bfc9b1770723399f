// The kernel backend: the generic netlink family "wireguard" over a libmnl socket. The messages
// themselves are built and read in the netlink_* files; this file owns the socket and the request
// and reply rounds.
#include "errors/errno_text.h"
#include "wgctrl/backend.h"
#include "wgctrl/netlink_device_dump.h"
#include "wgctrl/netlink_reply.h"
#include "wgctrl/netlink_request.h"
#include "wgctrl/netlink_set_builder.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <net/if.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace mesh::wgctrl::detail {
namespace {

// Large enough for any message the kernel sends us: dump messages stay within 32 KiB, and error
// acknowledgements are capped to the header of the request (NETLINK_CAP_ACK).
constexpr std::size_t kReceiveBufferSize = 96 * 1024;
// How often a dump that the kernel marked as interrupted is asked again before giving up.
constexpr int kDumpAttempts = 10;

Error kernelError(int code) { return Error(errnoText(code)); }

// The kernel's way of saying the interface is not one of its WireGuard devices.
bool isNotMine(int code) { return code == ENODEV || code == EOPNOTSUPP; }

class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  // false: this system offers no generic netlink at all, so no kernel WireGuard either. A kernel
  // always has it, but a sandbox or a user-mode emulator (qemu-user, which runs the arm64 agent in
  // this project's tests) may refuse the protocol with EPROTONOSUPPORT.
  Result<bool> open() {
    socket_ = mnl_socket_open(NETLINK_GENERIC);
    if (socket_ == nullptr) {
      if (errno == EPROTONOSUPPORT) return false;
      return kernelError(errno);
    }
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
      int code = errno;
      close();
      return kernelError(code);
    }
    int on = 1;
    // Without it an error acknowledgement repeats the whole (up to 64 KiB) request. Old kernels
    // lack the option; the receive buffer is big enough for them too.
    mnl_socket_setsockopt(socket_, NETLINK_CAP_ACK, &on, sizeof(on));
    return true;
  }

  void close() {
    if (socket_ != nullptr) mnl_socket_close(socket_);
    socket_ = nullptr;
  }

  // The largest request the kernel takes on this socket: its send buffer less a small margin.
  std::size_t largestRequest() const {
    int sendBuffer = 0;
    socklen_t length = sizeof(sendBuffer);
    if (getsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length) < 0 ||
        sendBuffer <= 1024) {
      return netlink::kMaxMessageSize;
    }
    return std::min(netlink::kMaxMessageSize, static_cast<std::size_t>(sendBuffer) - 1024);
  }

  // Sends one request and feeds the replies to `onData` until the kernel has answered in full.
  Result<netlink::ReplyStatus> exchange(netlink::Bytes request,
                                        const std::function<Status(const nlmsghdr&)>& onData) {
    const std::uint32_t seq = ++seq_;
    netlink::setSequence(request, seq);
    ssize_t sent = mnl_socket_sendto(socket_, request.data(), request.size());
    int sendError = errno;
    // A request may carry the private key; it does not outlive the send.
    sodium_memzero(request.data(), request.size());
    if (sent < 0) return kernelError(sendError);
    // A device dump carries the private key: leave none of it in the buffer, whichever way the
    // exchange ends.
    struct WipeOnExit {
      netlink::Bytes& buffer;
      ~WipeOnExit() { sodium_memzero(buffer.data(), buffer.size()); }
    } wipe{receiveBuffer_};
    netlink::ReplyStatus status;
    while (!status.finished) {
      ssize_t received = mnl_socket_recvfrom(socket_, receiveBuffer_.data(), receiveBuffer_.size());
      if (received < 0) {
        if (errno == EINTR) continue;
        return kernelError(errno);
      }
      if (received == 0) return errorf("netlink socket closed");
      bool interrupted = status.interrupted;
      MESH_ASSIGN_OR_RETURN(
          status, netlink::walkReplies(
                      netlink::ByteView(receiveBuffer_.data(), static_cast<std::size_t>(received)),
                      seq, onData));
      status.interrupted = status.interrupted || interrupted;
    }
    return status;
  }

 private:
  mnl_socket* socket_ = nullptr;
  std::uint32_t seq_ = 0;
  netlink::Bytes receiveBuffer_ = netlink::Bytes(kReceiveBufferSize);
};

class KernelBackend final : public Backend {
 public:
  KernelBackend(std::unique_ptr<Socket> socket, std::uint16_t family)
      : socket_(std::move(socket)), family_(family) {}

  Result<std::optional<Device>> device(std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (name.empty() || name.size() >= IFNAMSIZ) return std::optional<Device>();
    auto read = readDevice(name);
    if (!read.ok()) return wrap(read.error(), name);
    return read;
  }

  Result<bool> configureDevice(std::string_view name, const Config& config) override {
    std::lock_guard lock(mutex_);
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    auto configured = writeDevice(name, config);
    if (!configured.ok()) return wrap(configured.error(), name);
    return configured;
  }

  Status close() override {
    std::lock_guard lock(mutex_);
    socket_.reset();
    return success();
  }

 private:
  static Status ignoreData(const nlmsghdr&) { return success(); }

  // The same context as the user-space backend gives its errors: which implementation and device.
  static Error wrap(const Error& error, std::string_view name) {
    return error.wrap(fmt::format("kernel device {}", name));
  }

  Result<std::optional<Device>> readDevice(std::string_view name) {
    if (socket_ == nullptr) return errorf("kernel backend closed");
    MESH_ASSIGN_OR_RETURN(auto request, netlink::encodeGetDevice(family_, name));
    // The kernel marks a dump whose device changed between its messages; such a dump may mix
    // old and new peers, so it is read again from the start.
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
      netlink::DeviceDumpParser parser;
      MESH_ASSIGN_OR_RETURN(auto status, socket_->exchange(request, [&](const nlmsghdr& message) {
        return parser.add(message);
      }));
      if (isNotMine(status.kernelError)) return std::optional<Device>();
      if (status.kernelError != 0) return kernelError(status.kernelError);
      if (status.interrupted) continue;
      Device device = std::move(parser.device());
      if (device.name.empty()) device.name = std::string(name);
      return std::optional<Device>(std::move(device));
    }
    return Error("kept changing while it was read");
  }

  Result<bool> writeDevice(std::string_view name, const Config& config) {
    if (socket_ == nullptr) return errorf("kernel backend closed");
    MESH_ASSIGN_OR_RETURN(auto builder, netlink::SetDeviceBuilder::start(
                                            family_, name, config, socket_->largestRequest()));
    // One message at a time: build it, send it, wait for the acknowledgement, resume where it
    // stopped. Only the first message holds the private key, and exchange() wipes each one.
    while (!builder.finished()) {
      const bool first = builder.nextIsFirst();
      MESH_ASSIGN_OR_RETURN(auto message, builder.next());
      MESH_ASSIGN_OR_RETURN(auto status, socket_->exchange(std::move(message), ignoreData));
      if (first && isNotMine(status.kernelError)) return false;
      if (status.kernelError != 0) return kernelError(status.kernelError);
    }
    return true;
  }

  std::mutex mutex_;
  std::unique_ptr<Socket> socket_;
  std::uint16_t family_;
};

}  // namespace

Result<std::unique_ptr<Backend>> openKernelBackend() {
  auto socket = std::make_unique<Socket>();
  MESH_ASSIGN_OR_RETURN(bool opened, socket->open());
  if (!opened) return std::unique_ptr<Backend>();
  std::optional<std::uint16_t> family;
  MESH_ASSIGN_OR_RETURN(auto status, socket->exchange(netlink::encodeGetFamily(WG_GENL_NAME),
                                                      [&](const nlmsghdr& message) -> Status {
                                                        MESH_ASSIGN_OR_RETURN(
                                                            family,
                                                            netlink::parseFamilyId(message));
                                                        return success();
                                                      }));
  if (status.kernelError == ENOENT) return std::unique_ptr<Backend>();
  if (status.kernelError != 0) return kernelError(status.kernelError);
  if (!family) return errorf("netlink family reply without id");
  return std::unique_ptr<Backend>(std::make_unique<KernelBackend>(std::move(socket), *family));
}

}  // namespace mesh::wgctrl::detail
