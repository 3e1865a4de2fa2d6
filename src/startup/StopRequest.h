// The stop of a run: its requests and the time it may take.
//
// A stop is requested by "q" or "Q" on standard input (console runs), by
// SIGINT, SIGTERM or SIGHUP, or through the service manager. The first request ends
// waitForStopRequest() and interrupts what is registered with a
// StopInterruption (the evaluation of the configuration during the start).
// From then on the process ends within kStopLimit whatever still runs: a
// stop that has not ended it by then is cut short with an ERROR line and
// exit status 1. A second request ends the process at once, also with 1.
#pragma once

#include <chrono>
#include <functional>

namespace qrl {

inline constexpr std::chrono::milliseconds kStopLimit{9500};

// Counts one stop request; `what` names it in the log ("q", "SIGTERM").
// Any thread may call it (a signal handler may not).
void requestStop(const char* what);
// requestStop() named after the signal ("SIGHUP").
void requestStopForSignal(int signalNumber);
bool stopRequested();
void waitForStopRequest();

// Ends the process now with `status`, once the log has been written out:
// the way out when threads that cannot be stopped may still use what an
// orderly exit would destroy.
[[noreturn]] void endProcessNow(int status);

// While it exists, the first stop request calls `interrupt` (at once, when
// one came before). `interrupt` must be quick; it may run on another thread.
class StopInterruption {
 public:
  explicit StopInterruption(std::function<void()> interrupt);
  ~StopInterruption();
  StopInterruption(const StopInterruption&) = delete;
  StopInterruption& operator=(const StopInterruption&) = delete;
};

}  // namespace qrl
