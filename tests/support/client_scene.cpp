/*
 * Runs a client's tasks against scripted dials, connections, commands and time, with one
 * mutex-guarded State shared by every door it hands out. A task that must wait puts a Waiter with
 * a readiness test into State's list and sleeps. The test's calls change State and then run
 * letReadyGo, which marks the waiters whose test now holds and wakes them. The scene is quiet when
 * the unmarked waiters number exactly the expected tasks, and settle and advance wait for that.
 * Journal lines are written under the same mutex, so their order is the order in which things
 * happened.
 */
#include "support/client_scene.h"

#include "logger/log.h"
#include "support/log_line.h"
#include "websocket/websocket.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace mesh::client::scripted {
namespace {

// Long enough for any loaded machine; reached only when the client is stuck.
constexpr auto kSettleLimit = std::chrono::minutes(1);

std::string timeText(Clock::Duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms % 1000 == 0) {
    return fmt::format("{}s", ms / 1000);
  }
  // Padding to three digits keeps the leading zeros: 1050 ms gives "050", trimmed to "05", hence
  // "1.05s". The trimming loop ends because a remainder of zero has already returned above.
  std::string fraction = fmt::format("{:03}", ms % 1000);
  while (fraction.ends_with('0')) fraction.pop_back();
  return fmt::format("{}.{}s", ms / 1000, fraction);
}

// One task waiting in the scene. `ready` is asked under the scene's lock; once it held, the task
// is let go (`woken`) and no longer counts as waiting, even before it runs again.
struct Waiter {
  // The test may refer to locals of the waiting call, so a Waiter must leave the list before that
  // call returns; the list holds plain pointers to objects on the tasks' stacks.
  std::function<bool()> ready;
  std::optional<Clock::TimePoint> deadline;  // a pause's end or a tick's time
  StopSignal* stop = nullptr;                // the update task's wait, told through its signal
  // Atomic because waitUntil's predicate reads it without the scene's lock.
  std::atomic<bool> woken{false};
};

struct ConnState {
  int number = 0;
  FarEnd far;
  std::deque<std::string> messages;
  std::optional<std::string> failure;
  bool closed = false;
  bool writesHeld = false;
  bool holdsFirstWriteOnly = false;  // writesHeld ends with the first write
};

struct DialAnswer {
  std::optional<FarEnd> far;  // none: refused with `error`
  std::string error;
};

}  // namespace

struct ClientScene::State {
  mutable std::mutex mu;
  // Shared by waiting tasks and by settle and advance, each with its own predicate, so it is
  // signalled with notify_all; waking just one thread could pick one that has nothing to do.
  std::condition_variable changed;
  // Any fixed point: the client sees only differences.
  const Clock::TimePoint start = Clock::TimePoint(std::chrono::hours(1000));
  Clock::TimePoint now = start;
  int tasks = 0;
  bool released = false;
  std::list<Waiter*> waiters;
  std::deque<DialAnswer> answers;
  // Entries are never removed, so connection n stays at index n - 1 even after it is closed.
  std::vector<std::shared_ptr<ConnState>> conns;
  std::set<std::string> heldCommands;
  std::vector<std::string> journal;

  // The members below are called with mu held.
  void note(std::string_view line) {
    journal.push_back(fmt::format("{} {}", timeText(now - start), line));
  }

  // Must follow every change that can make a waiter ready, since tasks sleep on `woken` and do not
  // evaluate `ready` themselves. A waiter once marked stays marked, even if its condition stops
  // holding before its thread runs.
  void letReadyGo() {
    for (Waiter* waiter : waiters) {
      if (!waiter->woken && waiter->ready()) {
        waiter->woken = true;
        if (waiter->stop) waiter->stop->wake();
      }
    }
    changed.notify_all();
  }

  void block(std::unique_lock<std::mutex>& lock, Waiter& waiter) {
    waiters.push_back(&waiter);
    // Run after the waiter is listed, so that one whose condition already holds goes straight on,
    // and so that a settle in progress counts the newcomer.
    letReadyGo();
    changed.wait(lock, [&] { return waiter.woken.load(); });
    waiters.remove(&waiter);
  }

  // A task let go but not yet running makes this false: with two tasks, both listed and one woken,
  // the count is 1. That keeps settle from returning between the wake-up and the work it causes.
  // The count must match exactly, so an extra waiter also means not quiet.
  bool quiet() const {
    return std::count_if(waiters.begin(), waiters.end(),
                         [](const Waiter* waiter) { return !waiter->woken; }) == tasks;
  }

  // Numbers start at 1. For 0 or a connection not yet accepted, at() throws std::out_of_range.
  ConnState& conn(int number) { return *conns.at(static_cast<std::size_t>(number) - 1); }
};

namespace {

using State = ClientScene::State;

class SceneClock final : public Clock {
 public:
  explicit SceneClock(std::shared_ptr<State> state) : state_(std::move(state)) {}

  TimePoint now() override {
    std::lock_guard lock(state_->mu);
    return state_->now;
  }

  void sleepFor(Duration pause) override {
    std::unique_lock lock(state_->mu);
    state_->note("pause " + timeText(pause));
    // Measured from the scene's time at the call, so a pause of 5 s begun at 12 s ends once the
    // time reaches 17 s.
    const TimePoint deadline = state_->now + pause;
    Waiter waiter;
    waiter.deadline = deadline;
    waiter.ready = [&] { return state_->released || state_->now >= deadline; };
    state_->block(lock, waiter);
  }

  // Does not use block, because this task sleeps on the stop signal and not on `changed`. The
  // scene's lock is dropped before that sleep; held through it, it would keep the test from moving
  // the time.
  bool waitUntil(StopSignal& stop, TimePoint deadline) override {
    Waiter waiter;
    waiter.deadline = deadline;
    waiter.stop = &stop;
    // Once released, ticks stop coming: only the stop signal ends the wait.
    waiter.ready = [&] { return !state_->released && state_->now >= deadline; };
    {
      std::lock_guard lock(state_->mu);
      state_->waiters.push_back(&waiter);
      state_->letReadyGo();
    }
    const bool stopped = stop.waitFor([&] { return waiter.woken.load(); });
    std::lock_guard lock(state_->mu);
    state_->waiters.remove(&waiter);
    waiter.woken = true;  // the stop signal may have ended it
    // Removing the waiter changes the count that quiet compares, so settle and advance have to
    // look again.
    state_->changed.notify_all();
    return stopped;
  }

 private:
  std::shared_ptr<State> state_;
};

class SceneConn final : public websocket::Conn {
 public:
  SceneConn(std::shared_ptr<State> state, std::shared_ptr<ConnState> conn)
      : state_(std::move(state)), conn_(std::move(conn)) {}

  // The order of the checks decides the outcome: a closed connection discards what is queued,
  // while a failed one first hands out its messages. After deliver "a" and then fail, the first
  // read gives "a" and the second the error.
  Result<std::string> read() override {
    std::unique_lock lock(state_->mu);
    Waiter waiter;
    waiter.ready = [&] {
      return state_->released || conn_->closed || conn_->failure || !conn_->messages.empty();
    };
    state_->block(lock, waiter);
    if (conn_->closed) {
      return Error("use of closed network connection");
    }
    if (!conn_->messages.empty()) {
      std::string message = std::move(conn_->messages.front());
      conn_->messages.pop_front();
      return message;
    }
    return Error(conn_->failure.value_or("connection lost: the test has ended"));
  }

  Status writeText(std::string_view text) override {
    std::unique_lock lock(state_->mu);
    Waiter waiter;
    waiter.ready = [&] {
      return state_->released || conn_->closed || conn_->failure || !conn_->writesHeld;
    };
    state_->block(lock, waiter);
    // The one-time hold ends here, after the wait, whichever event let the write go; from then on
    // only holdWrites can hold this connection again.
    if (conn_->holdsFirstWriteOnly) {
      conn_->holdsFirstWriteOnly = false;
      conn_->writesHeld = false;
    }
    if (conn_->closed || conn_->failure) {
      state_->note(fmt::format("conn {} send failed: {}", conn_->number, text));
      return Error(conn_->closed ? "use of closed network connection" : *conn_->failure);
    }
    state_->note(fmt::format("conn {} sent {}", conn_->number, text));
    return success();
  }

  void close() override {
    std::lock_guard lock(state_->mu);
    if (!conn_->closed) {
      conn_->closed = true;
      state_->note(fmt::format("conn {} closed", conn_->number));
      // Lets go a read or a held write blocked on this connection in another task, which then
      // returns the closed error.
      state_->letReadyGo();
    }
  }

  const std::string& remoteAddress() const override { return conn_->far.remoteAddress; }
  bool answers(std::chrono::milliseconds /*within*/) override { return true; }
  const std::vector<std::string>& resolvedAddresses() const override {
    return conn_->far.resolvedAddresses;
  }
  bool throughProxy() const override { return conn_->far.throughProxy; }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<ConnState> conn_;  // its far end is fixed once dialled
};

}  // namespace

ClientScene::ClientScene() : state_(std::make_shared<State>()) {
  // The sink owns a share of the state, and it takes mu itself, so scene code must not log while
  // holding mu. A line that logMessage cannot split is recorded whole.
  log::setSinkForTesting([state = state_](std::string_view line) {
    const std::optional<std::string> message = frontend::logMessage(line);
    std::lock_guard lock(state->mu);
    state->note("log " + message.value_or(std::string(line)));
  });
}

ClientScene::~ClientScene() { log::setSinkForTesting({}); }

Dialer ClientScene::dialer() {
  return [state = state_](std::string_view url, const websocket::DialOptions& /*options*/)
             -> Result<std::unique_ptr<websocket::Conn>> {
    std::unique_lock lock(state->mu);
    state->note(fmt::format("dial {}", url));
    Waiter waiter;
    waiter.ready = [&] { return state->released || !state->answers.empty(); };
    state->block(lock, waiter);
    // Queued answers are used even after release; only an empty queue then fails the dial.
    if (state->answers.empty()) {
      return Error("dial refused: the test has ended");
    }
    DialAnswer answer = std::move(state->answers.front());
    state->answers.pop_front();
    if (!answer.far) {
      return Error(answer.error);
    }
    auto conn = std::make_shared<ConnState>();
    // Counted before the insertion, so the first is 1. A refused dial returns earlier and takes no
    // number: accept, refuse, accept gives connections 1 and 2.
    conn->number = static_cast<int>(state->conns.size()) + 1;
    conn->far = std::move(*answer.far);
    conn->writesHeld = conn->far.holdsFirstWrite;
    conn->holdsFirstWriteOnly = conn->far.holdsFirstWrite;
    state->conns.push_back(conn);
    return std::unique_ptr<websocket::Conn>(std::make_unique<SceneConn>(state, conn));
  };
}

std::shared_ptr<Clock> ClientScene::clock() { return std::make_shared<SceneClock>(state_); }

CommandRunner ClientScene::holding(CommandRunner runner) {
  return [state = state_, runner = std::move(runner)](
             std::string_view name, const std::vector<std::string>& args) -> Status {
    // Built the way holdCommand expects its line, as the match is exact: "ip" with {"link",
    // "show"} becomes "ip link show".
    std::string line(name);
    for (const std::string& arg : args) {
      line += " " + arg;
    }
    {
      // The inner scope frees the lock before the runner starts, so a slow command does not block
      // the scene. While it runs the task is not counted as waiting.
      std::unique_lock lock(state->mu);
      Waiter waiter;
      waiter.ready = [&] { return state->released || !state->heldCommands.contains(line); };
      state->block(lock, waiter);
    }
    return runner(name, args);
  };
}

void ClientScene::setTasks(int tasks) {
  std::lock_guard lock(state_->mu);
  state_->tasks = tasks;
}

bool ClientScene::settle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, limit, [&] { return state_->quiet(); });
}

void ClientScene::acceptDial(FarEnd far) {
  std::lock_guard lock(state_->mu);
  state_->answers.push_back({std::move(far), {}});
  state_->letReadyGo();
}

void ClientScene::refuseDial(std::string error) {
  std::lock_guard lock(state_->mu);
  state_->answers.push_back({std::nullopt, std::move(error)});
  state_->letReadyGo();
}

void ClientScene::deliver(int conn, std::string message) {
  std::lock_guard lock(state_->mu);
  state_->conn(conn).messages.push_back(std::move(message));
  state_->letReadyGo();
}

void ClientScene::fail(int conn, std::string error) {
  std::lock_guard lock(state_->mu);
  state_->conn(conn).failure = std::move(error);
  state_->letReadyGo();
}

void ClientScene::holdWrites(int conn) {
  std::lock_guard lock(state_->mu);
  // No letReadyGo here, as setting a hold cannot make any waiter ready.
  state_->conn(conn).writesHeld = true;
}

void ClientScene::releaseWrites(int conn) {
  std::lock_guard lock(state_->mu);
  state_->conn(conn).writesHeld = false;
  state_->letReadyGo();
}

void ClientScene::holdCommand(std::string line) {
  std::lock_guard lock(state_->mu);
  state_->heldCommands.insert(std::move(line));
}

void ClientScene::releaseCommand(const std::string& line) {
  std::lock_guard lock(state_->mu);
  // One release frees all waiting commands with this line, and later ones too.
  state_->heldCommands.erase(line);
  state_->letReadyGo();
}

// With pauses due in 3 s and 7 s and a step of 10 s, the time stops at 3, 7 and then 10, settling
// at each. The waiters are searched afresh every round, so a 5 s pause begun at the first stop is
// also honoured, at 8 s.
bool ClientScene::advance(std::chrono::milliseconds step) {
  std::unique_lock lock(state_->mu);
  const Clock::TimePoint target = state_->now + step;
  while (true) {
    // The earliest pause or tick that falls due on the way goes first, at its own time.
    std::optional<Clock::TimePoint> next;
    for (const Waiter* waiter : state_->waiters) {
      if (!waiter->woken && waiter->deadline && *waiter->deadline <= target &&
          (!next || *waiter->deadline < *next)) {
        next = waiter->deadline;
      }
    }
    state_->now = next ? std::max(state_->now, *next) : target;
    state_->letReadyGo();
    // Waiting gives up the lock so that the tasks can run. The limit applies to each stop, not to
    // the whole step.
    if (!state_->changed.wait_for(lock, kSettleLimit, [&] { return state_->quiet(); })) {
      return false;
    }
    if (!next) {
      return true;
    }
  }
}

void ClientScene::jump(std::chrono::milliseconds step) {
  std::lock_guard lock(state_->mu);
  // Goes straight to the end, so pauses due in 3 s and 7 s both finish at 10 s after a jump of 10
  // s, and what they cause is journalled with that time.
  state_->now += step;
  state_->letReadyGo();
}

void ClientScene::release() {
  std::lock_guard lock(state_->mu);
  // Permanent: nothing sets it back, so later waits that test it pass at once as well.
  state_->released = true;
  state_->heldCommands.clear();
  for (const auto& conn : state_->conns) {
    conn->writesHeld = false;
  }
  state_->letReadyGo();
}

std::vector<std::string> ClientScene::journal() const {
  // Copied under the lock, since tasks may still be adding lines.
  std::lock_guard lock(state_->mu);
  return state_->journal;
}

void ClientScene::clearJournal() {
  std::lock_guard lock(state_->mu);
  state_->journal.clear();
}

}  // namespace mesh::client::scripted
