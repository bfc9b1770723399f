#include "bench_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/host.h"

extern char** environ;

namespace mesh::bench {

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return -1;
  }
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void result(const std::string& name, double value) {
  std::cout << fmt::format("RESULT {} {:.4f}", name, value) << std::endl;
}

void note(const std::string& text) { std::cerr << "agent_bench: " << text << std::endl; }

long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

namespace {

std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(dir);
  return names;
}

}  // namespace

long contextSwitches(pid_t pid) {
  long total = 0;
  for (const auto& task : directoryEntries(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(fmt::format("/proc/{}/task/{}/status", pid, task));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

double cpuMilliseconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) {
      utime = std::stol(field);
    } else if (index == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double onCpuMilliseconds(pid_t pid) {
  double total = 0;
  for (const auto& task : directoryEntries(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(fmt::format("/proc/{}/task/{}/schedstat", pid, task));
    double nanoseconds = 0;
    if (in >> nanoseconds) {
      total += nanoseconds / 1e6;
    }
  }
  return total;
}

int openFds(pid_t pid) {
  return static_cast<int>(directoryEntries(fmt::format("/proc/{}/fd", pid)).size());
}

int threadCount(pid_t pid) {
  return static_cast<int>(directoryEntries(fmt::format("/proc/{}/task", pid)).size());
}

namespace {

pid_t spawnQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> envText;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    envText.emplace_back(*entry);
  }
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& text : envText) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> argText = argv;
  std::vector<char*> args;
  for (auto& text : argText) {
    args.push_back(text.data());
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv) { return spawnQuiet(argv, {}); }

int run(const std::vector<std::string>& argv) { return waitFor(spawnQuiet(argv, {})); }

int waitFor(pid_t pid) {
  if (pid < 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<BenchPeer> benchPeers(int count) {
  std::vector<BenchPeer> peers;
  peers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto n = static_cast<unsigned>(i + 1);
    BenchPeer& peer = peers.emplace_back();
    for (unsigned word = 0; word < 8; ++word) {
      peer.keyHex += fmt::format("{:08x}", (n * 2654435761u) ^ (word * 0x9e3779b9u) ^ word);
    }
    peer.allowedIP = fmt::format("10.{}.{}.{}/32", (n >> 16) & 255, (n >> 8) & 255, n & 255);
    peer.endpoint = fmt::format("198.18.{}.{}:{}", (n >> 8) & 255, n & 255, 51820 + n % 100);
  }
  return peers;
}

namespace {

std::string peerArray(const std::vector<BenchPeer>& peers) {
  std::string out = "[";
  out.reserve(peers.size() * 150);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out +=
        fmt::format(R"({{"public_key":"{}","allowed_ips":["{}"],"endpoint":"{}","keep_alive":25}})",
                    peers[i].keyHex, peers[i].allowedIP, peers[i].endpoint);
  }
  out += ']';
  return out;
}

}  // namespace

std::string peersMessage(const std::vector<BenchPeer>& peers) {
  return R"({"type":"peers","payload":)" + peerArray(peers) + "}";
}

std::string setconfText(const std::vector<BenchPeer>& peers) {
  std::string out = "[Interface]\n";
  for (const auto& peer : peers) {
    out += fmt::format(
        "\n[Peer]\nPublicKey = {}\nAllowedIPs = {}\nEndpoint = {}\n"
        "PersistentKeepalive = 25\n",
        testing::hexToBase64(peer.keyHex), peer.allowedIP, peer.endpoint);
  }
  return out;
}

std::string registerReply(const std::vector<BenchPeer>& peers) {
  return R"({"type":"register","payload":{"node_id":"node-2","ip":"10.99.0.2","network":"10.99.0.0/24","peers":)" +
         peerArray(peers) + "}}";
}

}  // namespace mesh::bench
