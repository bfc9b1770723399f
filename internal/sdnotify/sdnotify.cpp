#include "sdnotify/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mesh::sdnotify {
namespace {

struct Target {
  sockaddr_un address{};
  socklen_t length = 0;
};

std::optional<Target> parseTarget(std::string_view text) {
  Target socket;
  socket.address.sun_family = AF_UNIX;
  if (text.size() < 2 || text.size() >= sizeof socket.address.sun_path ||
      (text[0] != '/' && text[0] != '@')) {
    return std::nullopt;
  }
  std::memcpy(socket.address.sun_path, text.data(), text.size());
  if (text[0] == '@') socket.address.sun_path[0] = '\0';  // an abstract name
  // An abstract name is exactly its bytes; a path ends at its terminating zero.
  socket.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() +
                                         (text[0] == '/' ? 1 : 0));
  return socket;
}

// The environment is read once: nothing in the agent changes it, and later threads then never
// read it while another could.
const std::optional<std::string>& socketName() {
  static const std::optional<std::string> name = []() -> std::optional<std::string> {
    const char* text = std::getenv("NOTIFY_SOCKET");
    if (text == nullptr || !parseTarget(text)) return std::nullopt;
    return std::string(text);
  }();
  return name;
}

}  // namespace

bool enabled() { return socketName().has_value(); }

bool notify(std::string_view state) {
  const auto& name = socketName();
  return name && sendTo(*name, state);
}

bool sendTo(std::string_view name, std::string_view state) {
  const auto socket = parseTarget(name);
  if (!socket) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&socket->address), socket->length);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::microseconds> watchdogInterval() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return std::nullopt;
  const char* pid = std::getenv("WATCHDOG_PID");
  if (pid != nullptr && std::strtoll(pid, nullptr, 10) != static_cast<long long>(::getpid())) {
    return std::nullopt;  // meant for another process (the one that started us)
  }
  char* end = nullptr;
  const long long value = std::strtoll(usec, &end, 10);
  if (end == usec || *end != '\0' || value <= 0) return std::nullopt;
  return std::chrono::microseconds(value);
}

}  // namespace mesh::sdnotify
