/*
 * Starts `ip`, `wg` and wireguard-go as child processes and turns exit statuses, output and socket
 * state into plain values. A TestNamespace must be made before the WireGuardGo that runs in it and
 * must outlive it, since its destructor deletes the namespace by name. The WireGuardGo constructor
 * blocks until the control socket accepts a connection, the process ends or the tries run out, so
 * callers look at ready() right after it. wgShowDump reads an interface back by name through
 * runCommand and needs no WireGuardGo object.
 */
#include "support/wireguard_go_fixture.h"

#include "errors/errno_text.h"
#include "keys/base64.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace mesh::wgctrl::testing {
namespace {

// The result points into the caller's strings and ends with the null pointer that the exec family
// needs. The strings must stay alive and unchanged until the spawn call has returned.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

// Retries when a signal interrupts the wait. Exit code 3 gives 3, while a child killed by a signal
// gives -1, the same as a failed wait.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects instead of looking for the file, because a socket file can exist with no process
// listening on it.
bool socketAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and one byte is held back, so the path stays null-terminated; a longer
  // path is cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// A trailing separator adds no part: "a\nb\n" gives two parts. Empty fields inside the text are
// kept, so "a\t\tb" gives three, and empty text gives none.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

}  // namespace

CommandOutput runCommand(const std::vector<std::string>& argv) {
  CommandOutput result;
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as descriptor 1
  // does not carry the flag and stays open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto args = argvOf(argv);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char buffer[65536];
  ssize_t got;
  // Reads to the end before waiting: a child with more output than the pipe holds would otherwise
  // block and never exit. The end arrives because the parent has closed its own write end.
  while ((got = ::read(pipeFds[0], buffer, sizeof(buffer))) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  result.exitStatus = waitFor(pid);
  return result;
}

TestNamespace::TestNamespace() {
  static std::atomic<int> counter{0};
  name_ = "uapi-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  ok_ = runCommand({"ip", "netns", "add", name_}).exitStatus == 0;
}

TestNamespace::~TestNamespace() {
  // A namespace that could not be added is left alone, since one of the same name might belong to
  // someone else.
  if (ok_) runCommand({"ip", "netns", "del", name_});
}

// The length is not checked: three letters, a seven-digit PID and the "x" make 11 characters,
// which leaves four digits for the counter.
std::string uniqueInterfaceName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

std::string socketPath(const std::string& interfaceName) {
  return "/var/run/wireguard/" + interfaceName + ".sock";
}

WireGuardGo::WireGuardGo(const TestNamespace& ns, std::string interfaceName)
    : name_(std::move(interfaceName)) {
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    environment.emplace_back(*variable);
  }
  // Foreground mode stops wireguard-go from moving into a background process, so pid_ remains the
  // one to signal and wait for.
  environment.emplace_back("WG_PROCESS_FOREGROUND=1");
  environment.emplace_back("LOG_LEVEL=error");
  auto envp = argvOf(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // `ip netns exec` execs the program, so the PID is wireguard-go's own.
  std::vector<std::string> command{"ip", "netns", "exec", ns.name(), "wireguard-go", "-f", name_};
  auto args = argvOf(command);
  int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the text is made from that value and not from
  // errno.
  if (spawned != 0) {
    pid_ = -1;
    startError_ = std::string("cannot start wireguard-go: ") + errnoText(spawned);
    return;
  }
  // Start-up takes a few milliseconds; the socket appears last.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Up to 1000 tries with 10 ms between them, so about ten seconds at the least before giving
    // up.
    if (socketAnswers(socketPath(name_))) {
      ready_ = true;
      return;
    }
    int status = 0;
    // WNOHANG only looks. Once the child is reaped its PID may be reused, so pid_ is cleared to
    // keep stop() from signalling another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      startError_ = "wireguard-go for " + name_ + " ended at start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process is still running here; pid_ is kept so that the destructor ends it.
  startError_ = "the socket of " + name_ + " did not appear";
}

WireGuardGo::~WireGuardGo() { stop(); }

void WireGuardGo::stop() {
  // Makes a second call, or one after a failed start, do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitFor(pid_);
  pid_ = -1;
  ready_ = false;
}

Result<Dump> wgShowDump(const std::string& interfaceName) {
  auto shown = runCommand({"wg", "show", interfaceName, "dump"});
  if (shown.exitStatus != 0)
    return errorf("wg show {} dump: exit status {}", interfaceName, shown.exitStatus);
  auto lines = split(shown.out, '\n');
  if (lines.empty()) return errorf("wg show dump printed nothing");
  auto device = split(lines[0], '\t');
  // The device line holds private key, public key, listen port and firewall mark; the mark is not
  // kept.
  if (device.size() != 4) return errorf("unexpected device line of wg show dump");
  Dump dump;
  if (device[0] != "(none)") {
    auto key = keys::keyFromBase64(device[0]);
    if (!key) return errorf("wg show dump: bad private key");
    dump.privateKey = *key;
  }
  auto publicKey =
      device[1] == "(none)" ? std::optional<Key>(Key{}) : keys::keyFromBase64(device[1]);
  if (!publicKey) return errorf("wg show dump: bad public key");
  dump.publicKey = *publicKey;
  dump.listenPort = std::atoi(device[2].c_str());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto fields = split(lines[i], '\t');
    if (fields.size() != 8) return errorf("unexpected peer line of wg show dump: {}", lines[i]);
    auto peerKey = keys::keyFromBase64(fields[0]);
    if (!peerKey) return errorf("wg show dump: bad peer key");
    dump.peers.push_back(DumpPeer{.publicKey = *peerKey,
                                  .endpoint = fields[2],
                                  .allowedIPs = fields[3],
                                  .keepalive = fields[7]});
  }
  return dump;
}

Key testKey(std::uint32_t index) {
  // splitmix64 of distinct counters: fixed, distinct keys that are never a device's own.
  Key key{};
  for (std::size_t chunk = 0; chunk < key.size() / 8; ++chunk) {
    // A 32-byte key takes four counters: index 0 uses 1 to 4 and index 1 uses 5 to 8, so no two
    // indexes share one.
    std::uint64_t z = (std::uint64_t{index} * 4 + chunk + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(key.data() + chunk * 8, &z, 8);
  }
  return key;
}

}  // namespace mesh::wgctrl::testing
