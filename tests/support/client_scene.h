// The world around the client in an in-process test of its tasks: a scripted controller at the
// far end of every dial, a clock that only the test moves, and holds on host command lines. The
// client gets the scene's dialler and clock as its Host's doors (with a recording host's for the
// rest) and runs its real receive and update tasks in it; the test plays the controller and the
// passing of time, step by step.
//
// Every task of the client that waits, waits in the scene: in a dial, a read, a held write or
// command, the reconnection pause or the update task's wait for its tick. So the scene knows when
// the client is quiet (settle): every task waits and none has been let go. A table step is then
// one action of the test and the journal lines it causes, with no real time in between.
//
// Journal lines, in the order things happened, each with the scene's time since it began:
//   12s dial ws://127.0.0.1:1/ws          a dial (the answer is the test's: accept or refuse)
//   12s conn 2 sent {"type":...}          a message the client wrote on connection 2 (the
//                                         connections are numbered in the order dialled)
//   12s conn 2 send failed: {"type":...}  a write that failed (the connection had failed or was
//                                         closed)
//   12s conn 2 closed                     the client closed connection 2 (only the first close)
//   12s pause 5s                          the client began a pause of that length
//   12s log Failed to reconnect: ...      a log line's message
// The time shows milliseconds when it has any: "35.999s".
#pragma once

#include "client/client.h"
#include "client/clock.h"
#include "client/command.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace mesh::client::scripted {

// What one accepted connection reports about its far end.
struct FarEnd {
  std::string remoteAddress = "127.0.0.1";
  std::vector<std::string> resolvedAddresses = {"127.0.0.1"};
  bool throughProxy = false;
  // Its first write (the registration) waits until releaseWrites; later ones do not.
  bool holdsFirstWrite = false;
};

class ClientScene {
 public:
  // Log lines go into the journal while the scene lives.
  ClientScene();
  ~ClientScene();
  ClientScene(const ClientScene&) = delete;
  ClientScene& operator=(const ClientScene&) = delete;

  // The doors to put into the client's Host. They share this scene's state and may outlive it.
  Dialer dialer();
  std::shared_ptr<Clock> clock();
  // `runner` with a hold: a command line held by holdCommand waits until it is let go.
  CommandRunner holding(CommandRunner runner);

  // How many of the client's tasks settle waits for: none before Start, two after it.
  void setTasks(int tasks);
  // Waits until every task waits in the scene and none has been let go, or gives false after
  // `limit` (by default a minute: a task stuck somewhere else, which fails the test instead of
  // hanging it).
  [[nodiscard]] bool settle(std::chrono::milliseconds limit = std::chrono::minutes(1));

  // The answer to the next dial, or to the one that waits: a new connection to `far`, numbered
  // 1, 2, … in the order accepted, or the dial's failure with `error`. Answers queue up.
  void acceptDial(FarEnd far = {});
  void refuseDial(std::string error);
  // A message for connection `conn` to read; messages are read in the order delivered.
  void deliver(int conn, std::string message);
  // Connection `conn` fails with `error`: once the messages delivered before are read, every
  // read fails with it, and so does every write from now on.
  void fail(int conn, std::string error);
  // Writes on connection `conn` wait (a controller that stopped reading) until released.
  void holdWrites(int conn);
  void releaseWrites(int conn);
  // The command line `line` (words joined by spaces) waits, once given, until released.
  void holdCommand(std::string line);
  void releaseCommand(const std::string& line);

  // Moves the time on by `step`. Each pause or tick that falls due on the way lets its task go
  // at its own time, and the client settles there before the time moves on; false when it does
  // not settle.
  [[nodiscard]] bool advance(std::chrono::milliseconds step);
  // Moves the time on by `step` at once, and does not wait for the client.
  void jump(std::chrono::milliseconds step);

  // Lets every task go for the client's destruction: pauses end at once, dials and reads fail,
  // held writes and commands go on. The update task then waits for the stop signal only.
  void release();

  std::vector<std::string> journal() const;
  void clearJournal();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mesh::client::scripted
