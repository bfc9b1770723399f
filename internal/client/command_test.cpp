/*
 * Runs real scripts through runCommand and compares exact texts, pinning exit statuses, signals,
 * the PATH search, exec failures, inherited state and child cleanup. The fixture gives each test a
 * scratch directory; a test writes programs there, points PATH at them, and reads the result from
 * outcome() or from the file named by COMMAND_TEST_OUT, the channel left to a script whose
 * standard streams go to /dev/null. PATH, working directory, descriptors and signal handlers
 * belong to the whole process, so these tests cannot run side by side in threads.
 */
#include "client/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mesh::client {
namespace {

namespace fs = std::filesystem;

// Folds success and failure into one string, so a single comparison checks both; error() is read
// just when the status is not ok.
std::string outcome(std::string_view name, const std::vector<std::string>& args = {}) {
  Status status = runCommand(name, args);
  return status.ok() ? "ok" : status.error().message();
}

// A file that cannot be opened reads as "", so a script that wrote nothing shows up as a mismatch,
// not an exception.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets a scratch directory of programs; PATH, the working directory and the
// environment variable the scripts write to are restored afterwards.
class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char pattern[] = "/tmp/command-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* path = std::getenv("PATH");
    // Copied at once, because a later setenv may invalidate getenv's pointer; nullopt keeps an
    // unset PATH apart from an empty one.
    savedPath_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
    savedCwd_ = fs::current_path();
    out_ = dir_ / "out";
    setenv("COMMAND_TEST_OUT", out_.c_str(), 1);
  }

  void TearDown() override {
    // Comes before remove_all, so the process does not stay in a deleted directory.
    fs::current_path(savedCwd_);
    if (savedPath_) {
      setenv("PATH", savedPath_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    unsetenv("COMMAND_TEST_OUT");
    fs::remove_all(dir_);
  }

  fs::path write(const fs::path& relative, const std::string& content, fs::perms mode) {
    fs::path file = dir_ / relative;
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement; a file still open for writing
    // could not be executed (ETXTBSY). The mode follows last, so read-only files can be filled
    // first.
    std::ofstream(file) << content;
    fs::permissions(file, mode);
    return file;
  }

  fs::path script(const fs::path& relative, const std::string& body) {
    return write(relative, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
  }

  void usePath(const std::string& path) { setenv("PATH", path.c_str(), 1); }

  fs::path dir_;
  fs::path out_;
  std::optional<std::string> savedPath_;
  fs::path savedCwd_;
};

// How a program ended, in the words of the error: its exit status or the signal that ended it.
struct EndCase {
  const char* program;
  const char* body;
  const char* expected;
};
// $$ is the script's own shell, the very process runCommand waits for. The zero core limit keeps "
// (core dumped)" off the abort text.
constexpr EndCase kEndCases[] = {
    {"three", "exit 3", "exit status 3"},
    {"max", "exit 255", "exit status 255"},
    {"die-kill", "kill -KILL $$", "signal: killed"},
    {"die-term", "kill -TERM $$", "signal: terminated"},
    {"die-int", "trap - INT; kill -INT $$", "signal: interrupt"},
    {"die-abort", "ulimit -c 0; kill -ABRT $$", "signal: aborted"},
};

TEST_F(RunCommand, ExitStatusOrSignalDecidesAndIsDescribed) {
  EXPECT_EQ(outcome("true"), "ok");
  EXPECT_EQ(outcome("false"), "exit status 1");
  EXPECT_EQ(outcome("sh", {"-c", "exit 7"}), "exit status 7");
  for (const EndCase& end : kEndCases) {
    script(fs::path("bin") / end.program, end.body);
  }
  usePath((dir_ / "bin").string() + ":/usr/bin:/bin");
  for (const EndCase& end : kEndCases) {
    SCOPED_TRACE(end.program);
    EXPECT_EQ(outcome(end.program), end.expected);
  }
}

TEST_F(RunCommand, CoreDumpIsMentioned) {
  // The core file lands in the program's working directory only when the host writes plain
  // core files; elsewhere the dump may not happen at all.
  if (readFile("/proc/sys/kernel/core_pattern") != "core\n") {
    GTEST_SKIP() << "core files are not written to the working directory here";
  }
  script("bin/crash", "ulimit -c unlimited; kill -SEGV $$");
  usePath((dir_ / "bin").string() + ":/usr/bin:/bin");
  // The core file then lands in the scratch directory and is deleted with it.
  fs::current_path(dir_);
  EXPECT_EQ(outcome("crash"), "signal: segmentation fault (core dumped)");
}

TEST_F(RunCommand, ArgumentsAreSeparateWordsWithoutShell) {
  // printf repeats its format for the count and for each word, so the empty argument shows as
  // "||". PATH holds just the scratch bin, which leaves the script to shell builtins.
  script("bin/args", R"(printf '%s|' "$#" "$@" > "$COMMAND_TEST_OUT"; pwd >> "$COMMAND_TEST_OUT")");
  usePath((dir_ / "bin").string());
  fs::create_directories(dir_ / "work");
  fs::current_path(dir_ / "work");
  ASSERT_EQ(outcome("args", {"route", "a b", "$HOME", "*", "", "x;y", "'q'"}), "ok");
  // The environment (COMMAND_TEST_OUT, PATH) and the working directory are inherited.
  EXPECT_EQ(readFile(out_), "7|route|a b|$HOME|*||x;y|'q'|" + (dir_ / "work").string() + "\n");
}

TEST_F(RunCommand, PathIsSearchedInOrderForExecutableFiles) {
  script("first/prog", R"(echo first > "$COMMAND_TEST_OUT")");
  script("second/prog", R"(echo second > "$COMMAND_TEST_OUT")");
  write("plain/prog", "#!/bin/sh\necho plain > \"$COMMAND_TEST_OUT\"\n", fs::perms::owner_read);
  fs::create_directories(dir_ / "dirs/prog");
  // The first three entries offer a file without execute permission, a directory and nothing; the
  // search must pass over them and stop at "first", before "second".
  usePath((dir_ / "plain").string() + ":" + (dir_ / "dirs").string() + ":" +
          (dir_ / "missing").string() + ":" + (dir_ / "first").string() + ":" +
          (dir_ / "second").string());
  ASSERT_EQ(outcome("prog"), "ok");
  EXPECT_EQ(readFile(out_), "first\n");
}

TEST_F(RunCommand, MissingProgramIsNotFound) {
  usePath((dir_ / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(outcome("no-such-program"),
            R"(exec: "no-such-program": executable file not found in $PATH)");
  // A wholly empty PATH finds nothing, whereas the empty entry in ":/usr/bin" means the current
  // directory.
  usePath("");
  EXPECT_EQ(outcome("true"), R"(exec: "true": executable file not found in $PATH)");
  unsetenv("PATH");
  EXPECT_EQ(outcome("true"), R"(exec: "true": executable file not found in $PATH)");
}

TEST_F(RunCommand, NotFoundNameIsQuotedLikeEveryMessage) {
  usePath((dir_ / "bin").string());
  // Printable UTF-8 stays, a byte that is not UTF-8 and control characters are escaped.
  EXPECT_EQ(outcome("caf\xc3\xa9\xff\x07\"x\""),
            "exec: \"caf\xc3\xa9\\xff\\a\\\"x\\\"\": executable file not found in $PATH");
}

TEST_F(RunCommand, RelativePathEntriesAreRefused) {
  script("relprog", "exit 0");
  script("sub/relprog", "exit 0");
  script("abs/relprog", "exit 0");
  fs::current_path(dir_);
  const std::string relative =
      R"(exec: "relprog": cannot run executable found relative to current directory)";
  usePath(":/usr/bin");  // an empty entry is the current directory
  EXPECT_EQ(outcome("relprog"), relative);
  usePath("/usr/bin:");
  EXPECT_EQ(outcome("relprog"), relative);
  usePath("sub:/usr/bin");
  EXPECT_EQ(outcome("relprog"), relative);
  // The absolute entry matches first, so the relative ones behind it do not matter.
  usePath((dir_ / "abs").string() + "::sub");
  EXPECT_EQ(outcome("relprog"), "ok");
}

TEST_F(RunCommand, UnstartableFileGivesForkExecError) {
  fs::path plain = write("plain", "#!/bin/sh\nexit 0\n", fs::perms::owner_read);
  // Neither "#!" nor a known binary format, so exec fails with ENOEXEC; falling back to a shell,
  // as execvp does, would break the expectation.
  fs::path garbage =
      write("bin/garbage", std::string("\x01\x02\x03garbage\n"), fs::perms::owner_all);
  fs::path noInterpreter = script("bin/nointerp", "exit 0");
  // Overwrites the script just made: the file exists but its interpreter does not, which the
  // kernel reports with the same ENOENT as an absent program.
  write("bin/nointerp", "#!/nonexistent/interpreter\n", fs::perms::owner_all);
  usePath((dir_ / "bin").string());
  EXPECT_EQ(outcome(plain.string()), "fork/exec " + plain.string() + ": permission denied");
  EXPECT_EQ(outcome("garbage"), "fork/exec " + garbage.string() + ": exec format error");
  EXPECT_EQ(outcome("nointerp"),
            "fork/exec " + noInterpreter.string() + ": no such file or directory");
  EXPECT_EQ(outcome((dir_ / "absent").string()),
            "fork/exec " + (dir_ / "absent").string() + ": no such file or directory");
  // A path found through PATH is shown tidied.
  usePath((dir_ / "bin").string() + "//");
  EXPECT_EQ(outcome("garbage"), "fork/exec " + garbage.string() + ": exec format error");
}

TEST_F(RunCommand, NameWithSlashIsUsedWithoutPathSearch) {
  fs::path program = script("elsewhere/tool", "exit 5");
  // With PATH empty, status 5 can come from the given path alone.
  usePath("");
  EXPECT_EQ(outcome(program.string()), "exit status 5");
  fs::current_path(dir_);
  EXPECT_EQ(outcome("elsewhere/tool"), "exit status 5");
  EXPECT_EQ(outcome("./elsewhere/tool"), "exit status 5");
}

// Replaces one of our standard descriptors with a pipe while alive.
class RedirectedStream {
 public:
  // The pipe's own ends are close-on-exec, but dup2 clears that flag on the target, so a program
  // would inherit the pipe there unless runCommand replaces it. Input is written before anyone
  // reads and must fit the pipe's buffer.
  explicit RedirectedStream(int target, const std::string& input = "") : target_(target) {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    saved_ = fcntl(target, F_DUPFD_CLOEXEC, 10);
    if (!input.empty()) {
      EXPECT_EQ(write(fds_[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    dup2(target == 0 ? fds_[0] : fds_[1], target);
  }
  // Restores the descriptor and returns whatever reached the pipe.
  std::string finish() {
    // Both write ends, the target's copy and fds_[1], must be closed before the loop below, or
    // read would wait forever instead of reaching end of file.
    dup2(saved_, target_);
    close(saved_);
    close(fds_[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fds_[0]);
    return text;
  }

 private:
  int target_;
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(RunCommand, StandardStreamsAreTheNullDevice) {
  script("bin/noisy", "echo to-stdout; echo to-stderr >&2");
  // Reading from /dev/null fails at once and gives status 0; a line from the pipe would give 1.
  script("bin/reader", "if read line; then exit 1; fi; exit 0");
  usePath((dir_ / "bin").string());

  RedirectedStream out(1);
  RedirectedStream err(2);
  // Kept until both streams are restored, since a failure reported earlier would itself go into
  // the pipe.
  Status noisy = runCommand("noisy", {});
  std::string errText = err.finish();
  std::string outText = out.finish();
  EXPECT_TRUE(noisy.ok());
  EXPECT_EQ(outText, "");
  EXPECT_EQ(errText, "");

  RedirectedStream in(0, "a line the program must not see\n");
  Status reader = runCommand("reader", {});
  in.finish();
  EXPECT_TRUE(reader.ok()) << reader.error().message();
}

TEST_F(RunCommand, NoDescriptorLeaksIntoTheProgram) {
  int leaky = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  // exec puts ls in the shell's place, so descriptors of the shell are not listed; a leaked one
  // would add a line.
  script("bin/listfds", R"(exec ls /proc/self/fd > "$COMMAND_TEST_OUT")");
  usePath((dir_ / "bin").string() + ":/usr/bin:/bin");
  Status status = runCommand("listfds", {});
  close(leaky);
  ASSERT_TRUE(status.ok()) << status.error().message();
  // ls itself holds one more descriptor while it reads the directory.
  EXPECT_EQ(readFile(out_), "0\n1\n2\n3\n");
}

TEST_F(RunCommand, WaitsForTheExitAndLeavesNoChild) {
  script("bin/slow", R"(sleep 0.2; echo done > "$COMMAND_TEST_OUT"; exit 4)");
  usePath((dir_ / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(outcome("slow"), "exit status 4");
  EXPECT_EQ(readFile(out_), "done\n");
  EXPECT_EQ(outcome(dir_.string()), "fork/exec " + dir_.string() + ": permission denied");
  errno = 0;
  // ECHILD proves that no child remains, running or unreaped, including the one whose exec of a
  // directory just failed.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A real handler is needed: an ignored signal would not interrupt the wait.
void ignoreSignal(int) {}

TEST_F(RunCommand, WaitIsResumedAfterAnInterruptingSignal) {
  struct sigaction action {
  }, saved{};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: the wait is interrupted
  sigaction(SIGUSR1, &action, &saved);
  // The script signals its parent, then sleeps so that it is still running when the wait is
  // interrupted; status 6 arrives only if waiting goes on.
  script("bin/poke", "kill -USR1 $PPID; sleep 0.2; exit 6");
  usePath((dir_ / "bin").string() + ":/usr/bin:/bin");
  std::string result = outcome("poke");
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(result, "exit status 6");
}

}  // namespace
}  // namespace mesh::client
