/*
 * Writes a stand-alone shell script into a fresh temporary directory and learns what its runs did
 * from the text files they append to. Those files are the only state shared with the running
 * scripts, and each query reads them anew, so counts can grow between calls. Cleanup needs the
 * recorded PIDs, so the processes are killed first and the directory is removed last.
 */
#include "faults/slow_ip.h"

#include "faults/fault_harness.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace mesh::faults {
namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

SlowIp::SlowIp(const std::string& body) {
  char pattern[] = "/tmp/fault-ip.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    // directory_ stays empty here, which tells the destructor that there is nothing to kill or
    // remove.
    return;
  }
  directory_ = pattern;
  std::string script = directory_ + "/ip";
  // The temporary stream closes the file at the end of this statement. The body runs in a
  // subshell, so an "exit 3" in it still reaches the finished line and is passed on.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "echo $$ >> " << directory_ << "/pids\n"
                        << "echo \"$*\" >> " << directory_ << "/started\n"
                        << "(" << body << ")\n"
                        << "status=$?\n"
                        << "echo \"$*\" >> " << directory_ << "/finished\n"
                        << "exit $status\n";
  chmod(script.c_str(), 0755);
}

SlowIp::~SlowIp() {
  if (directory_.empty()) {
    return;
  }
  // The scripts' children (sleep) share the script's process group only when the agent starts
  // them in one; end the script and its children by their PIDs.
  for (pid_t pid : pids()) {
    std::string children =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    // Read before the script is killed, since orphaned children leave this list. "12 15 " gives
    // 12, then 15, and ends with start at the line's size.
    for (const auto& line : linesOf(children)) {
      std::size_t start = 0;
      while (start < line.size()) {
        std::size_t end = line.find(' ', start);
        std::string child = line.substr(start, end - start);
        if (!child.empty()) {
          kill(static_cast<pid_t>(std::stol(child)), SIGKILL);
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    kill(pid, SIGKILL);
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string SlowIp::pathEntry() const { return "PATH=" + directory_ + ":" + kSystemPath; }

int SlowIp::started() const { return static_cast<int>(linesOf(directory_ + "/started").size()); }

int SlowIp::finished() const { return static_cast<int>(linesOf(directory_ + "/finished").size()); }

std::vector<pid_t> SlowIp::pids() const {
  std::vector<pid_t> out;
  for (const auto& line : linesOf(directory_ + "/pids")) {
    out.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return out;
}

}  // namespace mesh::faults
