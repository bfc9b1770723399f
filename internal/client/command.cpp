// The host's network programs are started directly (no shell) with posix_spawn, which with glibc
// reports a failed exec through its return value, so "fork/exec" errors need no pipe of our own.
#include "client/command.h"

#include "errors/errno_text.h"
#include "flags/quote.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace mesh::client {
namespace {

// Signal descriptions as the agent's logs have always shown them (independent of the locale).
constexpr const char* kSignalNames[] = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

std::string signalDescription(int signal) {
  if (signal > 0 && signal < static_cast<int>(std::size(kSignalNames))) {
    return kSignalNames[signal];
  }
  return fmt::format("signal {}", signal);
}

// Lexical clean-up of a joined path: no doubled slashes, no "." elements, ".." folded where it
// can be, so that error texts show a tidy path.
std::string cleanPath(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// A regular file that the effective user may execute.
bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         eaccess(path.c_str(), X_OK) == 0;
}

// The first executable of that name in the directories of PATH; an empty entry means the current
// directory. A match reached through a relative directory is refused rather than run.
Result<std::string> lookPath(std::string_view name) {
  const char* pathVariable = std::getenv("PATH");
  const std::string_view path = pathVariable != nullptr ? pathVariable : "";
  if (!path.empty()) {
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string_view::npos) end = path.size();
      std::string_view dir = path.substr(start, end - start);
      start = end + 1;
      const std::string candidate = cleanPath(fmt::format("{}/{}", dir.empty() ? "." : dir, name));
      if (!isExecutableFile(candidate)) continue;
      if (!candidate.starts_with('/')) {
        return errorf("exec: {}: cannot run executable found relative to current directory",
                      flags::quote(name));
      }
      return candidate;
    }
  }
  return errorf("exec: {}: executable file not found in $PATH", flags::quote(name));
}

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard streams on the null device; every other descriptor closed, whatever its flags; the
  // signal mask and dispositions reset, since the agent's own signal handling is no business of
  // the program it runs.
  int prepare() {
    if (int error = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
      return error;
    }
    for (int fd : {1, 2}) {
      if (int error = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0)) {
        return error;
      }
    }
    if (int error = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return error;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

Status waitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errorf("wait: {}", lowercaseErrnoText(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return success();
    return errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return errorf("signal: {}{}", signalDescription(WTERMSIG(status)),
                  WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return errorf("exit status {}", status);
}

}  // namespace

Status runCommand(std::string_view name, const std::vector<std::string>& args) {
  std::string path(name);
  if (name.find('/') == std::string_view::npos) {
    MESH_ASSIGN_OR_RETURN(path, lookPath(name));
  }
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back(name);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  pid_t pid = 0;
  int error = setup.prepare();
  if (error == 0) {
    error =
        posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  }
  if (error != 0) return errorf("fork/exec {}: {}", path, lowercaseErrnoText(error));
  return waitForExit(pid);
}

}  // namespace mesh::client
