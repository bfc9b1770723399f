// Syslog priorities for the journal. When standard error is connected to the journal (systemd
// names its stream in JOURNAL_STREAM as "device:inode"), each log line starts with "<N>", which
// journald takes off and files as the line's priority, so that `journalctl -p warning` finds the
// warnings and failures. Anywhere else nothing is added.
#pragma once

#include <string_view>

namespace mesh::log {

// "<3>" (error) for a failure, "<4>" (warning) for a warning, "<6>" (info) otherwise, told by how
// the message begins.
std::string_view journalPriority(std::string_view message);

// True when JOURNAL_STREAM names the file open on standard error; decided once, at the first call.
bool stderrIsJournal();

// The same test for any descriptor and JOURNAL_STREAM value; for tests.
bool streamIsJournal(int fd, const char* journalStream);

}  // namespace mesh::log
