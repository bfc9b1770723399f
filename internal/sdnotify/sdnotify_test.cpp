// The notification datagram reaches a socket named by a path and one with an abstract name, byte
// for byte, and a name that is neither is refused.
#include "sdnotify/sdnotify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace mesh::sdnotify {
namespace {

// A datagram socket bound to `name` (a path, or "@" and an abstract name) that a test reads from.
class Receiver {
 public:
  explicit Receiver(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    timeval wait{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Receiver() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  std::string next() {
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notify, ReachesASocketByPathAndByAbstractName) {
  const std::string names[] = {
      "/tmp/sdnotify-test-" + std::to_string(::getpid()),
      "@sdnotify-test-" + std::to_string(::getpid()),
  };
  for (const auto& name : names) {
    Receiver receiver(name);
    ASSERT_TRUE(receiver.bound()) << name;
    EXPECT_TRUE(sendTo(name, "READY=1\nSTATUS=node 3 at 10.98.0.2"));
    EXPECT_EQ(receiver.next(), "READY=1\nSTATUS=node 3 at 10.98.0.2") << name;
  }
}

TEST(Notify, RefusesANameThatIsNeitherPathNorAbstract) {
  for (const char* name : {"", "@", "relative/socket", "x"}) {
    EXPECT_FALSE(sendTo(name, "READY=1")) << name;
  }
}

}  // namespace
}  // namespace mesh::sdnotify
