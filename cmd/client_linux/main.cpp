// The agent's entry point: read and check the options, then run the client.
#include <unistd.h>

#include <string>
#include <vector>

#include "client_linux/option_table.h"
#include "client_linux/run_client.h"
#include "client_linux/startup.h"

int main(int argc, char** argv) {
  using namespace mesh::frontend;
  // Must come before runClient starts the client, because new threads inherit the signal mask of
  // the thread that creates them.
  prepareProcess();
  const char* programName = argc > 0 ? argv[0] : "";
  // With argc 0 both ends are argv and the list is empty; starting at argv + 1 would put the
  // beginning past the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedCommandLine parsed = parseCommandLine(programName, args);
  if (!parsed.options) {
    return parsed.exitStatus;
  }
  const Options& options = *parsed.options;
  if (options.name.empty()) {
    fatal("Node name is required (use -name flag)");
  }
  warnIfNotRoot(geteuid());
  runClient(options);
}
