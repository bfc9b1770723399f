/*
 * Runs the agent binary as a child process and makes its standard error searchable line by line
 * while it runs. A reader thread appends finished lines to a list under a mutex and wakes the
 * waiting calls, which go on scanning until a match, the end of the output or the deadline. The
 * list only grows, so an index into it stays valid and serves callers as a mark. The child has to
 * end before the reader is joined, because the reader stops only at the end of the pipe.
 */
#include "support/agent_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

namespace mesh::testsupport {

std::string agentBinary() {
  // Another build of the agent (an older one, to see a test fail there) may be named instead.
  if (const char* other = std::getenv("MESH_AGENT_BINARY"); other != nullptr && *other != '\0') {
    return other;
  }
  return std::string(MESH_BINARY_DIR) + "/cmd/client_linux/client_linux";
}

// The stamp is 20 characters with its closing blank; a line without one comes back unchanged.
std::string messageOf(std::string_view line) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string text(line);
  std::smatch match;
  if (std::regex_search(text, match, stamp)) {
    return text.substr(match.length(0));
  }
  return text;
}

namespace {

// The launcher's words go first, so the agent's path becomes an argument of the launcher; with an
// empty launcher it is argv[0] itself.
LaunchOptions agentLaunch(const std::vector<std::string>& args,
                          const std::vector<std::string>& environment,
                          const std::vector<std::string>& launcher) {
  LaunchOptions options{.argv = launcher,
                        .environment = environment,
                        .out = Stream::kNull,
                        .err = Stream::kPipe,
                        .defaultSignals = true};
  options.argv.push_back(agentBinary());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return options;
}

}  // namespace

AgentProcess::AgentProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& environment,
                           const std::vector<std::string>& launcher)
    : process_(agentLaunch(args, environment, launcher)) {
  // Must throw before the thread starts: the destructor does not run for a half-built object, and
  // destroying a joinable std::thread terminates the process.
  if (!process_.started()) {
    throw std::runtime_error("posix_spawn failed: " + process_.startError());
  }
  reader_ = std::thread([this, fd = process_.takeOutputFd()] { collect(fd); });
}

AgentProcess::~AgentProcess() {
  if (!process_.reaped()) {
    process_.signal(SIGKILL);
    waitExit(milliseconds(10000));
  }
  if (reader_.joinable()) {
    reader_.join();
  }
}

// Reads of "ab\ncd" and "ef\n" give the lines "ab" and "cdef": the unfinished tail waits in
// pending. The lock is taken after the read, so waiters are not held up while the pipe is silent.
void AgentProcess::collect(int fd) {
  std::string pending;
  while (readSome(fd, pending)) {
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
    // Tested after the scan, so the last lines are searched before giving up.
    if (ended_) {
      return std::nullopt;
    }
    // Lines that came in just as the time ran out still get one more pass.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= lines_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> AgentProcess::waitAfter(std::size_t& mark, std::string_view text,
                                                   milliseconds timeout) {
  return waitAfterAny(mark, {std::string(text)}, timeout);
}

std::optional<std::string> AgentProcess::waitAfterAny(std::size_t& mark,
                                                      const std::vector<std::string>& texts,
                                                      milliseconds timeout) {
  std::size_t index = 0;
  auto line = waitForAnyLine(texts, timeout, mark, &index);
  // A match at index 4 sets the mark to 5; without a match it stays, so the same lines can be
  // searched for another text.
  if (line) {
    mark = index + 1;
  }
  return line;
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

void AgentProcess::signal(int number) { process_.signal(number); }

std::optional<int> AgentProcess::waitExit(milliseconds timeout) {
  // Read before waitExit() can change it: only the call that reaps the child waits for the reader,
  // and for at most five seconds.
  bool alreadyReaped = process_.reaped();
  auto status = process_.waitExit(timeout);
  if (status && !alreadyReaped) {
    // Let the reader see the end of the output before the caller looks at the lines.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return ended_; });
  }
  return status;
}

}  // namespace mesh::testsupport
