// The priority each kind of log line gets in the journal, and how standard error is recognised
// as the journal's stream.
#include "logger/journal_priority.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace mesh::log {
namespace {

TEST(JournalPriority, FailuresWarningsAndTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"Failed to start client: failed to connect to controller: dial tcp", "<3>"},
      {"Failed to reconnect: dial tcp 192.0.2.1:8080: i/o timeout", "<3>"},
      {"Failed to setup WireGuard: failed to create interface", "<3>"},
      {"WebSocket read error: websocket: close 1006 (abnormal closure): unexpected EOF", "<3>"},
      {"Node name is required (use -name flag)", "<3>"},
      {"Subnets are required when subnet router mode is enabled (use -subnets flag)", "<3>"},
      {"Another agent is already running for interface wg0", "<3>"},
      {"Warning: Failed to add route for 10.1.0.0/24 via 192.0.2.3: exit status 2", "<4>"},
      {"Warning: Not running as root. Some features may not work.", "<4>"},
      {"For full functionality, please run with sudo.", "<4>"},
      {"Invalid endpoint: missing port in address", "<4>"},
      {"Invalid peer public key: encoding/hex: invalid byte", "<4>"},
      {"Unknown message type: hello", "<4>"},
      {"Registered with controller: 3 at 10.98.0.2", "<6>"},
      {"Interface wg0 already exists", "<6>"},
      {"Updated 2 peers", "<6>"},
      {"Shutting down Linux client...", "<6>"},
      {"", "<6>"},
  };
  for (const auto& [message, priority] : cases) {
    EXPECT_EQ(journalPriority(message), priority) << message;
  }
}

TEST(JournalPriority, StreamIsTheJournalOnlyWhenDeviceAndInodeMatch) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct stat status {};
  ASSERT_EQ(::fstat(fds[1], &status), 0);
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  const std::pair<std::string, bool> cases[] = {
      {device + ":" + inode, true},
      {device + ":" + std::to_string(status.st_ino + 1), false},
      {std::to_string(status.st_dev + 1) + ":" + inode, false},
      {inode, false},
      {"", false},
      {"journal", false},
  };
  for (const auto& [stream, journal] : cases) {
    EXPECT_EQ(streamIsJournal(fds[1], stream.c_str()), journal) << stream;
  }
  EXPECT_FALSE(streamIsJournal(fds[1], nullptr));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace mesh::log
