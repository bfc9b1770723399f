// An `ip` that is slow or hangs: a shell script named `ip` in a directory of its own, put first
// on the agent's PATH. It records each start and end, and its own PID, in that directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mesh::faults {

class SlowIp {
 public:
  // `body` runs in the script after its start was recorded, with "$@" the agent's arguments;
  // e.g. "sleep 3; /usr/sbin/ip \"$@\"".
  explicit SlowIp(const std::string& body);
  ~SlowIp();  // ends every script still running, by PID, and removes the directory
  SlowIp(const SlowIp&) = delete;
  SlowIp& operator=(const SlowIp&) = delete;

  // "PATH=<dir>:<system path>" for the agent's environment.
  std::string pathEntry() const;
  int started() const;
  int finished() const;
  std::vector<pid_t> pids() const;

 private:
  std::string directory_;
};

}  // namespace mesh::faults
