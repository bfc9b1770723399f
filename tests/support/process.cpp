/*
 * Starts programs with posix_spawn, collects what they write through a pipe, and reaps them. A
 * ChildProcess owns the process id and the pipe's read end, and remembers the wait status once it
 * has one, so that no signal goes to an id the system may have given to another process. Output is
 * read to its end before the exit is awaited, because a child blocks once the pipe is full. The
 * last part prepares sanitizer options for children that run as another user, with copies of
 * suppression files that such a user can read.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace mesh::testsupport {
namespace {

// Starts from this process's environment and applies the changes in order. A change with an empty
// value, "NAME=" or just "NAME", removes the variable. Only the first equals sign splits, so
// "A=b=c" sets A to "b=c".
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    env[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
  }
  for (const auto& entry : changes) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    if (value.empty()) {
      env.erase(name);
    } else {
      env[name] = value;
    }
  }
  std::vector<std::string> text;
  for (const auto& [name, value] : env) {
    text.push_back(name + "=" + value);
  }
  return text;
}

// The pointers lead into `texts`, which must outlive the result and stay unchanged while it is in
// use. The extra slot is for the null pointer that ends an argv or envp array.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) {
    out.push_back(text.data());
  }
  out.push_back(nullptr);
  return out;
}

// An inherited stream needs no action, since the child keeps the parent's descriptor.
// `pipeWriteFd` is used for kPipe alone and may be -1 otherwise.
void addStream(posix_spawn_file_actions_t* actions, Stream stream, int fd, int pipeWriteFd) {
  switch (stream) {
    case Stream::kNull:
      posix_spawn_file_actions_addopen(actions, fd, "/dev/null", O_WRONLY, 0);
      break;
    case Stream::kPipe:
      posix_spawn_file_actions_adddup2(actions, pipeWriteFd, fd);
      break;
    case Stream::kInherit:
      break;
  }
}

}  // namespace

// Appends what one read delivers, up to 64 KiB. False means end of file or an error, without
// telling them apart; an interrupted read is tried again.
bool readSome(int fd, std::string& text) {
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

// Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL, signal 9, gives 137.
int exitStatusOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

ChildProcess::ChildProcess(LaunchOptions options) {
  if (options.argv.empty()) {
    startError_ = "no program to start";
    return;
  }
  // These strings and options.argv must stay in place until posix_spawnp returns, because the
  // arrays only point into them.
  auto envText = environmentWith(options.environment);
  auto envp = pointersTo(envText);
  auto argv = pointersTo(options.argv);

  // An output file takes precedence: both streams then go there and no pipe is made, whatever
  // `out` and `err` say.
  bool wantsPipe =
      options.outputFile.empty() && (options.out == Stream::kPipe || options.err == Stream::kPipe);
  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's own descriptors out of children; the copies made by dup2 lose
  // the flag. A write end leaked into another child would hold back the end of file for the
  // reader.
  if (wantsPipe && pipe2(pipeFds, O_CLOEXEC) != 0) {
    startError_ = std::string("pipe2: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options.outputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Duplicating descriptor 1 rather than opening the file twice gives both streams one file
    // offset, so they do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    addStream(&actions, options.out, 1, pipeFds[1]);
    addStream(&actions, options.err, 2, pipeFds[1]);
  }
  if (options.closeOtherFds) {
    // File actions run in the order they are added. Closing from 3 upward must come after the dup2
    // actions, which still need the pipe's write end.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = 0;
  // Blocked and ignored signals survive an exec. Without this reset, a child could be deaf to
  // SIGTERM just because its parent was.
  if (options.defaultSignals) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  if (options.ownProcessGroup) {
    // Group 0 makes the child the leader of a new group numbered like its own pid, which
    // signalGroup relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);
  const char* program = options.program.empty() ? argv[0] : options.program.c_str();
  // The spawn functions return the error number instead of setting errno, so the message below is
  // made from `rc`.
  int rc = posix_spawnp(&pid_, program, &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (wantsPipe) {
    // The parent must give up its write end, or reading would never reach the end of the output.
    close(pipeFds[1]);
  }
  if (rc != 0) {
    // After a failed spawn the content of the pid variable is unspecified, so it is reset.
    pid_ = -1;
    startError_ = std::string("cannot start ") + program + ": " + std::strerror(rc);
    if (wantsPipe) {
      close(pipeFds[0]);
    }
    return;
  }
  outputFd_ = pipeFds[0];
}

// A child still running is killed and then reaped, so no zombie stays behind. Only the child
// itself is killed, not the rest of its group.
ChildProcess::~ChildProcess() {
  if (started() && !reaped()) {
    ::kill(pid_, SIGKILL);
    waitStatus();
  }
  if (outputFd_ >= 0) {
    close(outputFd_);
  }
}

// The caller now owns the descriptor and must close it; later calls to the read methods return
// empty text.
int ChildProcess::takeOutputFd() {
  int fd = outputFd_;
  outputFd_ = -1;
  return fd;
}

std::string ChildProcess::readOutput() {
  std::string text;
  if (outputFd_ < 0) {
    return text;
  }
  // This lasts until every holder of the write end has closed it, including processes the child
  // started and left running.
  while (readSome(outputFd_, text)) {
  }
  close(outputFd_);
  outputFd_ = -1;
  return text;
}

// On a timeout the text read so far is dropped, but the pipe stays open. Without a pipe the result
// is empty text at once, not a timeout.
std::optional<std::string> ChildProcess::readOutputUntil(
    std::chrono::steady_clock::time_point deadline) {
  std::string text;
  while (outputFd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    pollfd ready{.fd = outputFd_, .events = POLLIN, .revents = 0};
    // The wait is cut into slices of at most a second, which keeps the value within an int; the
    // loop then works out the remaining time anew.
    int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) {
      break;
    }
    // A closed write end also wakes poll, and the read then reports the end of file.
    if (n > 0 && !readSome(outputFd_, text)) {
      break;
    }
  }
  if (outputFd_ >= 0) {
    close(outputFd_);
    outputFd_ = -1;
  }
  return text;
}

void ChildProcess::signal(int number) {
  if (started() && !reaped()) {
    ::kill(pid_, number);
  }
}

void ChildProcess::signalGroup(int number) {
  // A negative pid addresses the process group, so this works only for a child started with
  // ownProcessGroup.
  if (started() && !reaped()) {
    ::kill(-pid_, number);
  }
}

// Polls every 10 ms, since waitpid has no timeout of its own. The child is checked before the
// deadline, so a timeout of zero still notices one that has ended. No value means still running,
// never started, or a failed wait.
std::optional<int> ChildProcess::waitStatus(std::chrono::milliseconds timeout) {
  if (status_ || !started()) {
    return status_;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      return status_;
    }
    if ((done < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Blocks until the child ends. The result is a raw wait status, or -1 when the child never started
// or the wait failed.
int ChildProcess::waitStatus() {
  if (status_ || !started()) {
    return status_.value_or(-1);
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  status_ = status;
  return status;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  auto status = waitStatus(timeout);
  if (!status) {
    return std::nullopt;
  }
  return exitStatusOf(*status);
}

namespace {

// -1 for a process that could not be waited for or that a signal ended.
int exitCodeOf(ChildProcess& child) {
  int status = child.waitStatus();
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Nothing reads the output here, so streams should go to a file, /dev/null or the parent's own; a
// child would block on a full pipe.
int runProgram(LaunchOptions options) {
  ChildProcess child(std::move(options));
  return child.started() ? exitCodeOf(child) : -1;
}

CommandOutput runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds deadline,
                         Stream err) {
  CommandOutput result;
  ChildProcess child({.argv = argv, .out = Stream::kPipe, .err = err});
  if (!child.started()) {
    return result;
  }
  auto until = std::chrono::steady_clock::now() + deadline;
  // One deadline covers both steps. If reading takes 3 of 5 seconds, the exit gets the remaining
  // 2; a negative remainder becomes zero, which still allows one check.
  auto out = child.readOutputUntil(until);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  auto status = out ? child.waitStatus(std::max(left, std::chrono::milliseconds(0))) : std::nullopt;
  if (!status) {
    std::string words;
    for (const auto& word : argv) words += (words.empty() ? "" : " ") + word;
    std::fprintf(stderr, "test command killed after %lld ms: %s\n",
                 static_cast<long long>(deadline.count()), words.c_str());
    // Killing first makes the blocking wait below end. The caller gets the default result, without
    // any partial output.
    child.signal(SIGKILL);
    child.waitStatus();
    return result;
  }
  result.out = std::move(*out);
  result.exitStatus = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return result;
}

namespace {

// A file that anyone can read, removed when the test program ends.
class ReadableCopy {
 public:
  explicit ReadableCopy(const std::string& source) {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
      return;  // the sanitizer reports the missing file itself, as it would have without us
    }
    std::string name = "/tmp/meshagent-sanitizer-XXXXXX";
    // mkstemp replaces the six X characters in place, so `name` must be writable and holds the
    // real path afterwards.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
      return;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // mkstemp creates the file for its owner only, so reading by others has to be granted
    // explicitly.
    const bool readable = ::fchmod(fd, 0644) == 0;
    ::close(fd);
    // The path is published only for a complete, readable copy. A short write counts as failure,
    // and the file is removed at once.
    if (written && readable) {
      path_ = std::move(name);
    } else {
      ::unlink(name.c_str());
    }
  }
  ~ReadableCopy() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  // Two objects with one path would both remove the file, the first while the other still refers
  // to it.
  ReadableCopy(const ReadableCopy&) = delete;
  ReadableCopy& operator=(const ReadableCopy&) = delete;

  // Empty when no copy could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `options` (the sanitizers' "a=1:b=2" or "a=1 b=2") with the file of "suppressions=" replaced by
// a readable copy; the copies live as long as the program.
std::string withReadableSuppressions(const std::string& options) {
  // Copies are kept by source path, so the variables that name the same file share one. A failed
  // copy is remembered too and not tried again.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<ReadableCopy>> copies;
  const std::string key = "suppressions=";
  std::string result;
  std::size_t at = 0;
  // Each separator is copied as found, so mixed colons and spaces survive. For "a=1:b=2" the
  // options end at 3 and 7; `at` then becomes 8, past the size of 7, and the loop stops.
  while (at <= options.size()) {
    std::size_t end = options.find_first_of(": ", at);
    if (end == std::string::npos) {
      end = options.size();
    }
    std::string option = options.substr(at, end - at);
    if (option.starts_with(key)) {
      const std::string source = option.substr(key.size());
      std::lock_guard lock(mutex);
      auto& copy = copies[source];
      if (!copy) {
        copy = std::make_unique<ReadableCopy>(source);
      }
      // Without a copy the option keeps its original path.
      if (!copy->path().empty()) {
        option = key + copy->path();
      }
    }
    result += option;
    if (end < options.size()) {
      result += options[end];
    }
    at = end + 1;
  }
  return result;
}

}  // namespace

std::vector<std::string> sanitizerEnvironmentForOtherUser() {
  std::vector<std::string> environment;
  // Variables that are not set are left out, so the result can be passed as
  // LaunchOptions::environment without touching them.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value != nullptr) {
      environment.push_back(std::string(name) + "=" + withReadableSuppressions(value));
    }
  }
  return environment;
}

}  // namespace mesh::testsupport
