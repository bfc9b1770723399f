#include "support/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace mesh::testing {

std::string agentBinary() {
  // Another build of the agent (an older one, to see a test fail there) may be named instead.
  if (const char* other = std::getenv("MESH_AGENT_BINARY"); other != nullptr && *other != '\0') {
    return other;
  }
  return std::string(MESH_BINARY_DIR) + "/cmd/client_linux/client_linux";
}

std::string messageOf(std::string_view line) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string text(line);
  std::smatch match;
  if (std::regex_search(text, match, stamp)) {
    return text.substr(match.length(0));
  }
  return text;
}

AgentProcess::AgentProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& environment,
                           const std::vector<std::string>& launcher) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    env[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
  }
  for (const auto& entry : environment) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    if (value.empty()) {
      env.erase(name);
    } else {
      env[name] = value;
    }
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) {
    envText.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& text : envText) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);

  std::string binary = agentBinary();
  std::vector<std::string> argText(launcher);
  argText.push_back(binary);
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argText) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // The test's own sockets (a fixture's listening socket among them) are not the child's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The test process may block signals; the agent must start with the defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = launcher.empty()
               ? posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data())
               : posix_spawnp(&pid_, launcher.front().c_str(), &actions, &attributes, argv.data(),
                              envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  reader_ = std::thread([this, fd = pipeFds[0]] { collect(fd); });
}

AgentProcess::~AgentProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    waitExit(milliseconds(10000));
  }
  if (reader_.joinable()) {
    reader_.join();
  }
}

void AgentProcess::collect(int fd) {
  std::string pending;
  char buffer[4096];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    std::lock_guard lock(mutex_);
    while ((newline = pending.find('\n')) != std::string::npos) {
      lines_.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  if (!pending.empty()) {
    lines_.push_back(pending);
  }
  ended_ = true;
  changed_.notify_all();
  close(fd);
}

std::optional<std::string> AgentProcess::waitForLine(std::string_view text, milliseconds timeout,
                                                     std::size_t from, std::size_t* index) {
  return waitForAnyLine({std::string(text)}, timeout, from, index);
}

std::optional<std::string> AgentProcess::waitForAnyLine(const std::vector<std::string>& texts,
                                                        milliseconds timeout, std::size_t from,
                                                        std::size_t* index) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto matches = [&texts](const std::string& line) {
    for (const auto& text : texts) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  std::unique_lock lock(mutex_);
  std::size_t next = from;
  while (true) {
    for (; next < lines_.size(); ++next) {
      if (matches(lines_[next])) {
        if (index != nullptr) {
          *index = next;
        }
        return messageOf(lines_[next]);
      }
    }
    if (ended_) {
      return std::nullopt;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= lines_.size()) {
      return std::nullopt;
    }
  }
}

std::vector<std::string> AgentProcess::rawLines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> AgentProcess::messages() {
  std::vector<std::string> result;
  for (const auto& line : rawLines()) {
    result.push_back(messageOf(line));
  }
  return result;
}

std::size_t AgentProcess::lineCount() {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

void AgentProcess::signal(int number) {
  if (!reaped_) {
    ::kill(pid_, number);
  }
}

std::optional<int> AgentProcess::waitExit(milliseconds timeout) {
  if (reaped_) {
    return status_;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Let the reader see the end of the output before the caller looks at the lines.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(5), [this] { return ended_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

}  // namespace mesh::testing
