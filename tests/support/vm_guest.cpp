/*
 * Runs the guest script in the background and follows its console through the file it writes to.
 * Each wait rereads the file from the last complete line, adds the new lines to a list that is
 * kept, and searches that list, so a line that arrived before the call is found as well. The
 * destructor of the run stops whatever is left in steps, from qemu itself to the whole process
 * group.
 */
#include "support/vm_guest.h"

#include <signal.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace mesh::testsupport {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::optional<std::string> Console::waitForLine(const std::string& prefix, milliseconds timeout,
                                                std::size_t from, std::size_t* index) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Asked before reading, so that the last lines of a guest that just ended are seen.
    bool writing = writing_();
    readNewLines();
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].starts_with(prefix)) {
        if (index != nullptr) {
          *index = i;
        }
        return lines_[i];
      }
    }
    // With the guest gone, the read just made was the last one that could bring anything, so the
    // wait ends before its deadline.
    if (!writing || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// The end marker is searched from the begin marker's position onwards. Each of the two waits gets
// the full timeout, so the call can take twice as long as `timeout`.
std::optional<std::vector<std::string>> Console::waitForBlock(const std::string& name,
                                                              milliseconds timeout) {
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!waitForLine("MESH-BEGIN " + name, timeout, 0, &begin) ||
      !waitForLine("MESH-END " + name, timeout, begin, &end)) {
    return std::nullopt;
  }
  return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(begin) + 1,
                                  lines_.begin() + static_cast<std::ptrdiff_t>(end));
}

std::string Console::all() {
  readNewLines();
  std::string text;
  for (const auto& line : lines_) {
    text += line + "\n";
  }
  return text;
}

void Console::readNewLines() {
  std::ifstream in(path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only whole lines; a partial last line waits for its newline.
  std::size_t last = chunk.rfind('\n');
  if (last == std::string::npos) {
    return;
  }
  // For a chunk "ab\ncd" the offset moves by 3, and "cd" is read again next time together with its
  // rest.
  offset_ += last + 1;
  for (auto& line : splitLines(chunk.substr(0, last + 1))) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines_.push_back(std::move(line));
  }
}

GuestRun::GuestRun(const std::vector<std::string>& args, const std::string& consolePath,
                   std::string pidfile)
    : process_(LaunchOptions{.argv = args,
                             .outputFile = consolePath,
                             .closeOtherFds = false,
                             .ownProcessGroup = true}),
      pidfile_(std::move(pidfile)) {}

// Waits up to 20 seconds after qemu is killed, 10 more after SIGTERM to the group and 5 more after
// SIGKILL.
GuestRun::~GuestRun() {
  if (!started() || process_.reaped()) {
    return;
  }
  // Ending qemu lets run.sh finish and remove its files; the group is the fallback.
  killQemu();
  if (waitExit(20s)) {
    return;
  }
  process_.signalGroup(SIGTERM);
  if (!waitExit(10s)) {
    process_.signalGroup(SIGKILL);
    waitExit(5s);
  }
}

std::optional<int> GuestRun::waitExit(milliseconds timeout) { return process_.waitExit(timeout); }

void GuestRun::killQemu() {
  std::ifstream in(pidfile_);
  pid_t qemu = 0;
  if (!(in >> qemu) || qemu <= 0) {
    return;
  }
  // The file may outlive its process: only the qemu started with this very file is stopped.
  std::ifstream cmdline("/proc/" + std::to_string(qemu) + "/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // The arguments in /proc cmdline are separated by NUL bytes. With a NUL on both sides, the path
  // matches only as a whole argument, not as part of a longer one.
  if (args.starts_with("qemu-system") &&
      args.find(std::string(1, '\0') + pidfile_ + '\0') != std::string::npos) {
    kill(qemu, SIGKILL);
  }
}

}  // namespace mesh::testsupport
