// The console run's wait for the end.
//
// A console run ends on "q" or "Q" on standard input, or on SIGINT,
// SIGTERM or SIGHUP. blockShutdownSignals() must run in main before any
// other thread starts, so that every thread inherits the blocked mask and
// the signals reach only waitForConsoleShutdown().
#pragma once

namespace qrl {

void blockShutdownSignals();
// Returns once "q"/"Q" has been read or a shutdown signal has arrived. At
// the end of standard input it keeps waiting for a signal.
void waitForConsoleShutdown();

}  // namespace qrl
