// The service manager's notification protocol: state lines ("READY=1", "STATUS=...",
// "WATCHDOG=1") sent as one datagram to the UNIX socket named by NOTIFY_SOCKET (a path, or an
// abstract name written with a leading "@"). Written here in a few lines rather than taken from
// libsystemd: the agent needs only this one call, and the binary stays free of another shared
// library (and of its development files in the cross build).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace mesh::sdnotify {

// True when the process was started with a notification socket; read once, at the first call.
bool enabled();

// Sends `state` (one or more "NAME=value" lines) to the notification socket; false when there is
// none or the send failed. Safe from any thread.
bool notify(std::string_view state);

// The same to a socket named as NOTIFY_SOCKET names one ("/run/..." or "@abstract").
bool sendTo(std::string_view socketName, std::string_view state);

// The watchdog interval the service manager asked for (WATCHDOG_USEC, for this process when
// WATCHDOG_PID names one), or nothing when there is no watchdog.
std::optional<std::chrono::microseconds> watchdogInterval();

}  // namespace mesh::sdnotify
