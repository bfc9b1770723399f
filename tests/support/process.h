// The one way tests and benchmarks start a program: argument vector and extra environment given,
// standard output and error sent to the null device, to a pipe the caller reads, to a file, or
// left as the caller's; waited for with a deadline and signalled by PID. A process still running
// when the object goes is killed and reaped, so no test leaves a child behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace mesh::testsupport {

enum class Stream {
  kNull,     // the null device
  kPipe,     // one pipe for every stream that asks for it, read through outputFd()
  kInherit,  // the caller's own
};

struct LaunchOptions {
  // argv[0] is a path, or a name looked up in PATH.
  std::vector<std::string> argv{};
  // The program to run when it is not argv[0] (a test of how a program names itself).
  std::string program{};
  // "NAME=value" entries added to (or replacing in) this process's environment; "NAME=" with
  // nothing after it removes NAME.
  std::vector<std::string> environment{};
  Stream out = Stream::kNull;
  Stream err = Stream::kNull;
  // When set, standard output and error both go to this file (created or truncated).
  std::string outputFile{};
  // The test's own descriptors (a fixture's listening socket among them) are not the child's.
  bool closeOtherFds = true;
  // The child starts with no blocked signals and SIGINT, SIGTERM and SIGPIPE at their defaults,
  // whatever the test process does with them.
  bool defaultSignals = false;
  // The child leads a process group of its own, so that signalGroup() reaches its children.
  bool ownProcessGroup = false;
};

class ChildProcess {
 public:
  explicit ChildProcess(LaunchOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the program could not be started; startError() says why.
  bool started() const { return pid_ > 0; }
  const std::string& startError() const { return startError_; }
  pid_t pid() const { return pid_; }

  // The read end of the output pipe (-1 without one); takeOutputFd() hands it over to the caller,
  // who closes it.
  int outputFd() const { return outputFd_; }
  int takeOutputFd();
  // Everything written to the pipe until the program closes it.
  std::string readOutput();
  // The same, but only until the deadline: nullopt when the pipe was still open then (what was
  // read so far is dropped; the pipe stays open for the caller).
  std::optional<std::string> readOutputUntil(std::chrono::steady_clock::time_point deadline);

  // Sends a signal to the process (or to its whole group) unless it was already reaped.
  void signal(int number);
  void signalGroup(int number);

  // The raw wait status once the process ended; nullopt when it still runs at the deadline.
  std::optional<int> waitStatus(std::chrono::milliseconds timeout);
  // Waits as long as it takes.
  int waitStatus();
  // The exit status, or 128 + the signal number when a signal ended it.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool reaped() const { return status_.has_value(); }

 private:
  pid_t pid_ = -1;
  int outputFd_ = -1;
  std::optional<int> status_;
  std::string startError_;
};

// Appends what one read of `fd` gives to `text` (a read cut by a signal is tried again); false
// at the end of the stream or on an error.
bool readSome(int fd, std::string& text);

// The exit status of a raw wait status, or 128 + the signal number when a signal ended it.
int exitStatusOf(int waitStatus);

// Runs a program to its end; its exit status, or -1 when it could not start or a signal ended it.
int runProgram(LaunchOptions options);

// How long a helper command of a test may run before it is killed: far beyond any command the
// tests run, so that only a hung one meets it, and the test fails instead of hanging.
inline constexpr std::chrono::seconds kCommandDeadline{300};

// Runs a program to its end with its standard output collected and its standard error on the null
// device (or the caller's, with `err`). The exit status is -1 when it could not start, a signal
// ended it or it was killed at the deadline (which is written to standard error).
struct CommandOutput {
  int exitStatus = -1;
  std::string out;
};
CommandOutput runCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds deadline = kCommandDeadline,
                         Stream err = Stream::kNull);

// This process's sanitizer settings (TSAN_OPTIONS and the like) for a child that runs as another
// user, as "NAME=value" entries for LaunchOptions::environment. A suppressions file they name
// lies in the checkout, which that user may not read (a clone in root's home, mode 700, where the
// sanitizer's complaint would land in the child's output): the child gets a copy that anyone can
// read instead, made once and removed when the test program ends. Settings that name no file are
// passed as they are.
std::vector<std::string> sanitizerEnvironmentForOtherUser();

}  // namespace mesh::testsupport
