#include "client_linux/instance_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace mesh::frontend {

std::string instanceLockName(std::string_view interfaceName) {
  return "meshagent/interface/" + std::string(interfaceName);
}

bool claimInterface(std::string_view interfaceName) {
  const std::string name = instanceLockName(interfaceName);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Byte 0 stays zero: an abstract name. A name longer than the address holds is cut; interface
  // names are at most 15 bytes, so it never is for an interface that can exist.
  const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  // Kept open (and out of the children) until the process ends.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) return true;
  const bool taken = errno == EADDRINUSE;
  ::close(fd);
  return !taken;
}

}  // namespace mesh::frontend
