/*
 * Reads the figures of a running process from /proc, reduces timed runs to medians, prints them,
 * and builds the peer data that the benchmarks send. The /proc readers keep no state: each call
 * opens the files anew, so a cost over a span is the difference of two calls. On the data side,
 * benchPeers makes a deterministic list, and the message, the registration reply and the setconf
 * text are derived from that same list, so both sides of a comparison get the same peers.
 */
#include "bench_support.h"

#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/peer_lists.h"
#include "support/process.h"
#include "support/test_keys.h"

namespace mesh::bench {

// The clock is steady, so a change of the system time during a run cannot distort the span; the
// double-based duration keeps fractions of a millisecond.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy because it sorts, which leaves the caller's run order intact. An empty list
// gives -1, which no measured time can be.
double median(std::vector<double> values) {
  if (values.empty()) {
    return -1;
  }
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  // An even count averages the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4, mid is 2, and
  // the result is (2 + 3) / 2 = 2.5.
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Four decimals are printed whatever the unit, and std::endl flushes, so a finished figure reaches
// a pipe even if a later step fails.
void result(const std::string& name, double value) {
  std::cout << fmt::format("RESULT {} {:.4f}", name, value) << std::endl;
}

void note(const std::string& text) { std::cerr << "agent_bench: " << text << std::endl; }

long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match, so a field whose name merely begins with the wanted one is
    // not taken. std::stol skips the padding and stops before "kB".
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// One file is usually mapped in several pieces (text, read-only data, writable data); pieces with
// the same name are added into one entry.
std::vector<MappingMemory> memoryByMapping(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps", pid));
  std::vector<MappingMemory> mappings;
  MappingMemory* current = nullptr;
  std::string line;
  auto field = [&line](std::string_view name) { return std::stol(line.substr(name.size())); };
  while (std::getline(in, line)) {
    // A mapping's header starts with its address range; its fields are "Name:   N kB".
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(':') > line.find(' ')) {
      std::istringstream header(line);
      std::string range, perms, offset, device, inode, name;
      header >> range >> perms >> offset >> device >> inode;
      // The name is the rest of the line, not one word, since a path may hold spaces. A mapping
      // without a name leaves it empty.
      std::getline(header >> std::ws, name);
      if (name.empty()) name = "anonymous";
      auto it = std::find_if(mappings.begin(), mappings.end(),
                             [&name](const MappingMemory& m) { return m.name == name; });
      if (it == mappings.end()) it = mappings.insert(mappings.end(), MappingMemory{name});
      // Inserting may reallocate the vector and invalidate the old pointer, so current is set
      // again at each header, before a field line uses it.
      current = &*it;
    } else if (current != nullptr && line.starts_with("Rss:")) {
      current->rssKiB += field("Rss:");
    } else if (current != nullptr && line.starts_with("Private_Dirty:")) {
      current->privateDirtyKiB += field("Private_Dirty:");
    }
  }
  std::sort(mappings.begin(), mappings.end(),
            [](const MappingMemory& a, const MappingMemory& b) { return a.rssKiB > b.rssKiB; });
  return mappings;
}

namespace {

// A directory that cannot be opened gives an empty list, so the counts and sums built on it come
// out as 0 rather than -1.
std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..", which would otherwise add two to the descriptor and thread counts.
    if (entry->d_name[0] != '.') {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(dir);
  return names;
}

}  // namespace

// The status file of the process itself covers just its main thread, hence the walk over the task
// directory. A thread that ends between the listing and the open adds nothing.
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
  // The first field after the parenthesis is number 3 in the numbering of proc(5), so utime and
  // stime are 14 and 15.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) {
      utime = std::stol(field);
    } else if (index == 15) {
      stime = std::stol(field);
      break;
    }
  }
  // The counters are in clock ticks: at 100 ticks a second, utime 7 and stime 3 make 1000 * 10 /
  // 100 = 100 ms, and the finest step is 10 ms.
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double onCpuMilliseconds(pid_t pid) {
  double total = 0;
  for (const auto& task : directoryEntries(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(fmt::format("/proc/{}/task/{}/schedstat", pid, task));
    double nanoseconds = 0;
    // The first number in schedstat is the time spent on the CPU; a thread that has gone fails the
    // read and is skipped.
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

int run(const std::vector<std::string>& argv) {
  return testsupport::runProgram(testsupport::LaunchOptions{.argv = argv});
}

std::vector<BenchPeer> benchPeers(int count) {
  std::vector<BenchPeer> peers;
  peers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto n = static_cast<unsigned>(i + 1);
    BenchPeer& peer = peers.emplace_back();
    for (unsigned word = 0; word < 8; ++word) {
      // Eight words of eight digits give the 64 hex digits of a 32-byte key. The multiplier is
      // odd, so different n give different first words modulo 2^32; for n = 1 the key starts with
      // 9e3779b1, then 00000009.
      peer.keyHex += fmt::format("{:08x}", (n * 2654435761u) ^ (word * 0x9e3779b9u) ^ word);
    }
    peer.allowedIP = fmt::format("10.{}.{}.{}/32", (n >> 16) & 255, (n >> 8) & 255, n & 255);
    peer.endpoint = fmt::format("198.18.{}.{}:{}", (n >> 8) & 255, n & 255, 51820 + n % 100);
  }
  return peers;
}

namespace {

std::string peerArray(const std::vector<BenchPeer>& peers) {
  std::vector<testsupport::ListedPeer> listed;
  listed.reserve(peers.size());
  for (const BenchPeer& peer : peers) {
    // The initialisers are positional, so their order must follow the fields of ListedPeer.
    listed.push_back({peer.keyHex, {peer.allowedIP}, peer.endpoint, peer.keepAlive, peer.subnets});
  }
  return testsupport::peerListJson(listed);
}

}  // namespace

std::string peersMessage(const std::vector<BenchPeer>& peers) {
  return testsupport::peersMessage(peerArray(peers));
}

std::string setconfText(const std::vector<BenchPeer>& peers) {
  wgctrl::Config config;
  for (const auto& peer : peers) {
    // The entry is added before its texts are parsed, so a prefix or endpoint that does not parse
    // is left out without dropping the peer.
    wgctrl::PeerConfig& entry = config.peers.emplace_back();
    entry.publicKey = testsupport::keyFromHex(peer.keyHex).value_or(wgctrl::Key{});
    if (auto prefix = netaddr::parseCIDR(peer.allowedIP); prefix.ok()) {
      entry.allowedIPs.push_back(*prefix);
    }
    if (auto endpoint = netaddr::resolveUDPAddr(peer.endpoint); endpoint.ok()) {
      entry.endpoint = *endpoint;
    }
    entry.persistentKeepaliveSeconds = peer.keepAlive;
  }
  return testsupport::toSetconf(config);
}

std::string registerReply(const std::vector<BenchPeer>& peers) {
  return testsupport::RegisterReply()
      .nodeID("node-2")
      .ip("10.99.0.2")
      .network("10.99.0.0/24")
      .peers(peerArray(peers))
      .text();
}

}  // namespace mesh::bench
