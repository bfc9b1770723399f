// The test guest (scripts/vm/run.sh) seen from a host-side test: the run itself, in the
// background with its console in a file, and that console read as it grows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace mesh::testsupport {

// The guest's console, captured into a file by the running scripts/vm/run.sh and read as it grows.
class Console {
 public:
  // `writing` tells whether the guest still runs: once it is gone, no wait goes on.
  Console(std::string path, std::function<bool()> writing)
      : path_(std::move(path)), writing_(std::move(writing)) {}

  // The first line at or after `from` that starts with `prefix`; nullopt after the timeout or
  // when the guest ended without printing it. `index` receives its position.
  std::optional<std::string> waitForLine(const std::string& prefix,
                                         std::chrono::milliseconds timeout, std::size_t from = 0,
                                         std::size_t* index = nullptr);

  // The lines between "MESH-BEGIN <name>" and "MESH-END <name>", once the end line arrived.
  std::optional<std::vector<std::string>> waitForBlock(const std::string& name,
                                                       std::chrono::milliseconds timeout);

  std::string all();

 private:
  void readNewLines();

  std::string path_;
  std::function<bool()> writing_;
  std::size_t offset_ = 0;
  std::vector<std::string> lines_;
};

// scripts/vm/run.sh in the background, in a process group of its own, with its output in a file.
// Whatever still runs at the end is stopped: qemu by the process ID it wrote, then the group.
class GuestRun {
 public:
  GuestRun(const std::vector<std::string>& args, const std::string& consolePath,
           std::string pidfile);
  ~GuestRun();
  GuestRun(const GuestRun&) = delete;
  GuestRun& operator=(const GuestRun&) = delete;

  bool started() const { return process_.started(); }
  bool running() { return started() && !waitExit(std::chrono::milliseconds(0)); }

  // run.sh's exit status (the guest script's, or 125 when the guest gave none); nullopt on
  // timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

 private:
  void killQemu();

  ChildProcess process_;
  std::string pidfile_;
};

}  // namespace mesh::testsupport
