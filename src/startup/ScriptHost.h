// The host's process entry and run function.
//
// processEntry() checks the secure random source, creates the logger,
// handles the one-shot options (-version, -encrypt, -i, -u) and then runs
// scriptHostMain(), which loads the configuration, applies its settings,
// starts the scripts and the HTTP server, waits for the end of the run and
// shuts everything down. Both return the process's exit status:
// -1 without secure random numbers, 1 after a usage or start-up error,
// 0 otherwise.
#pragma once

namespace qrl {

int processEntry(int argc, char** argv);
int scriptHostMain(int argc, char** argv);
// Stops everything the run started and retires the logger once its queue
// has drained. Safe to call more than once.
void shutdownHost();

}  // namespace qrl
