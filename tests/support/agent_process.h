// Runs the real client_linux binary for a test: arguments and extra environment given, standard
// error collected line by line, signals sent by PID, exit status awaited with a timeout. The
// process is killed and reaped when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.h"

namespace mesh::testsupport {

using std::chrono::milliseconds;

// Where the build put the agent binary; MESH_AGENT_BINARY, when set, names another one.
std::string agentBinary();

class AgentProcess {
 public:
  // `environment` entries ("NAME=value") are added to the test's own environment; an entry
  // "NAME=" with nothing after it removes NAME. A non-empty `launcher` is a command (looked up
  // in PATH) that is started instead, with the agent binary and `args` after its own words; it
  // must end by exec'ing the agent, so that pid() stays the agent's (`prlimit ... --` does).
  explicit AgentProcess(const std::vector<std::string>& args,
                        const std::vector<std::string>& environment = {},
                        const std::vector<std::string>& launcher = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return process_.pid(); }

  // The first log message (the text after the date and time) at or after line `from` that
  // contains `text`; nullopt after the timeout. `index` receives the line's position.
  std::optional<std::string> waitForLine(std::string_view text, milliseconds timeout,
                                         std::size_t from = 0, std::size_t* index = nullptr);
  // Like waitForLine, for the first line that contains any of `texts`.
  std::optional<std::string> waitForAnyLine(const std::vector<std::string>& texts,
                                            milliseconds timeout, std::size_t from = 0,
                                            std::size_t* index = nullptr);
  // The first message containing `text` at or after line `mark`; moves `mark` past it, so that
  // a test reads the log forward step by step.
  std::optional<std::string> waitAfter(std::size_t& mark, std::string_view text,
                                       milliseconds timeout);
  // The same for the first message containing any of `texts`.
  std::optional<std::string> waitAfterAny(std::size_t& mark, const std::vector<std::string>& texts,
                                          milliseconds timeout);
  // Every line so far, raw (with date and time).
  std::vector<std::string> rawLines();
  // Every message so far (the text after date and time; raw text where there is none).
  std::vector<std::string> messages();
  std::size_t lineCount();

  void signal(int number);
  // The exit status, or 128 + the signal number when a signal ended it; nullopt on timeout.
  std::optional<int> waitExit(milliseconds timeout);

 private:
  void collect(int fd);

  ChildProcess process_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// The message part of a log line "YYYY/MM/DD HH:MM:SS message"; the line itself otherwise.
std::string messageOf(std::string_view line);

}  // namespace mesh::testsupport
