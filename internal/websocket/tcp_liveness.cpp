/*
 * Turns the durations and probe count of a TcpLiveness into options on a connected TCP socket. One
 * helper makes the setsockopt calls and drops their result, so a refused option does not keep the
 * later ones from being set.
 */
#include "websocket/tcp_liveness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace mesh::websocket {
namespace {

void setIntOption(int fd, int level, int name, long long value) {
  const int number = static_cast<int>(value);
  (void)::setsockopt(fd, level, name, &number, sizeof number);
}

}  // namespace

void setTcpLiveness(boost::asio::ip::tcp::socket& socket, const TcpLiveness& liveness) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const int fd = socket.native_handle();
  setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  // The kernel takes this and the next value in whole seconds, so the cast drops fractions: 1500
  // ms becomes 1.
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, duration_cast<seconds>(liveness.idle).count());
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, duration_cast<seconds>(liveness.interval).count());
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, liveness.probes);
  // Bounds unacknowledged data and, with keep-alive on, the time the probes may go unanswered.
  setIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
               duration_cast<milliseconds>(liveness.userTimeout).count());
}

}  // namespace mesh::websocket
