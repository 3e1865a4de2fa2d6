// Stop requests of a console run.
//
// A console run ends on "q" or "Q" on standard input, or on SIGINT,
// SIGTERM or SIGHUP. blockShutdownSignals() must run in main before any other thread
// starts, so that every thread inherits the blocked mask and the signals
// reach only the console watch. startConsoleWatch() starts a thread that
// turns each of them into a stop request (StopRequest.h) for the rest of
// the process's life; at the end of standard input it watches the signals
// alone.
#pragma once

namespace qrl {

void blockShutdownSignals();
void startConsoleWatch();

}  // namespace qrl
