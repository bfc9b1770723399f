// The launcher's command helpers: output and status collected, and a command that outlives its
// deadline killed instead of hanging the test that ran it.
#include "support/process.h"
#include "support/host.h"

#include <gtest/gtest.h>

#include <chrono>

namespace mesh::testsupport {
namespace {

using std::chrono::milliseconds;

TEST(CommandHelpers, CollectOutputAndExitStatus) {
  auto echoed = runCommand({"sh", "-c", "printf 'a\\nb'; exit 3"});
  EXPECT_EQ(echoed.exitStatus, 3);
  EXPECT_EQ(echoed.out, "a\nb");
  auto shelled = shellRun("echo one; echo two >&2; exit 0");
  EXPECT_EQ(shelled.status, 0);
  EXPECT_EQ(shelled.out, "one\n");
  EXPECT_EQ(shell("exit 7"), 7);
  // A program that cannot be started: the launcher says so (-1), or, under user-mode emulation,
  // whose spawn is a plain fork, the child's exit status says it as a shell would (127).
  const int missing = runCommand({"/nonexistent/program"}).exitStatus;
  EXPECT_TRUE(missing == -1 || missing == 127) << missing;
}

TEST(CommandHelpers, CommandPastItsDeadlineIsKilled) {
  // The sleeping child keeps the pipe open: without the deadline the read would wait 600 s.
  auto begin = std::chrono::steady_clock::now();
  auto hung = runCommand({"sh", "-c", "echo started; exec sleep 600"}, milliseconds(300));
  EXPECT_EQ(hung.exitStatus, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
}

}  // namespace
}  // namespace mesh::testsupport
