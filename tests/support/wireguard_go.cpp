#include "support/wireguard_go.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace mesh::testing {

std::string uniqueInterfaceName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return (prefix + std::to_string(getpid()) + "x" + std::to_string(counter++)).substr(0, 15);
}

WireGuardGoProcess::WireGuardGoProcess(std::string interfaceName, const std::string& logLevel)
    : name_(std::move(interfaceName)) {
  std::string socket = "/var/run/wireguard/" + name_ + ".sock";
  ::unlink(socket.c_str());
  std::vector<std::string> envText;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    envText.emplace_back(*entry);
  }
  envText.emplace_back("WG_PROCESS_FOREGROUND=1");
  envText.emplace_back("LOG_LEVEL=" + logLevel);
  std::vector<char*> envp;
  for (auto& text : envText) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  std::string program = "wireguard-go";
  std::string foreground = "-f";
  char* argv[] = {program.data(), foreground.data(), name_.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The test's own sockets (a fixture's listening socket among them) are not the child's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = posix_spawnp(&pid_, "wireguard-go", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  for (int i = 0; i < 500; ++i) {
    struct stat info {};
    if (::stat(socket.c_str(), &info) == 0) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void WireGuardGoProcess::kill(int signal) {
  if (pid_ > 0) {
    ::kill(pid_, signal);
  }
}

WireGuardGoProcess::~WireGuardGoProcess() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  int status;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  std::string socket = "/var/run/wireguard/" + name_ + ".sock";
  ::unlink(socket.c_str());
}

}  // namespace mesh::testing
