/*
 * Turns a snapshot of the agent's state, or the controller address before there is one, into a
 * single line of text. The functions append piece by piece to one string and keep nothing between
 * calls.
 */
#include "client/agent_status.h"

#include "logger/log.h"

#include <ctime>

namespace mesh::client {
namespace {

// The error text may be long (a close reason, a proxy's answer); the status line stays short.
constexpr std::size_t kMaxErrorBytes = 200;

// localtime_r fills the caller's own buffer, so tasks formatting times together do not overwrite
// each other's result.
std::string localTime(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace

std::string statusLine(const AgentStatus& status, std::string_view interfaceName,
                       std::string_view version) {
  std::string line;
  if (status.nodeID.empty()) {
    line += "not registered";
  } else {
    line += "node ";
    log::appendEscaped(line, status.nodeID);
    line += " at ";
    line += status.address.empty() ? "-" : status.address;
  }
  line += ", " + std::to_string(status.peers) + (status.peers == 1 ? " peer" : " peers") + " on ";
  log::appendEscaped(line, interfaceName);
  if (status.connected) {
    line += ", connected";
  } else {
    line += ", reconnecting";
    // Client::connect leaves lastError set after a successful reconnection, so the error is shown
    // only in this branch.
    if (!status.lastError.empty()) {
      line += " (";
      // Cut before escaping: the limit counts raw bytes, and no escape sequence is split.
      log::appendEscaped(line, std::string_view(status.lastError).substr(0, kMaxErrorBytes));
      line += ")";
    }
  }
  line += ", last message ";
  line += status.lastMessage ? localTime(*status.lastMessage) : "never";
  line += ", meshagent ";
  line += version;
  return line;
}

std::string connectingLine(std::string_view controllerAddr, std::string_view version) {
  std::string line = "connecting to ";
  log::appendEscaped(line, controllerAddr);
  line += ", meshagent ";
  line += version;
  return line;
}

}  // namespace mesh::client
