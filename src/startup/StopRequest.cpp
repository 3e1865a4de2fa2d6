/*
 * Coordinates stopping the process. requestStop() records the first request, runs the registered
 * interruption, wakes threads blocked in waitForStopRequest() and starts a timer that ends the
 * process with status 1 if it is still running after kStopLimit. A second request ends the process
 * at once. A StopInterruption holds the single interruption slot for as long as it lives.
 */
#include "startup/StopRequest.h"

#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "logging/Logger.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "Quorlane:main";

// Lives as long as the process: threads that watch for requests, or wait
// for the stop's limit, may outlast main().
struct StopState {
  std::mutex lock;
  std::condition_variable requested;
  int requests = 0;                    // guarded by lock
  std::function<void()> interruption;  // guarded by lock
};

StopState& state() {
  // It is never deleted, so the mutex stays valid for detached threads while the process exits.
  static StopState* const instance = new StopState;
  return *instance;
}

void enforceStopLimit() {
  std::thread([] {
    std::this_thread::sleep_for(kStopLimit);
    logMsg(kError, kOrigin, "The stop did not end the process within %lld ms; ending it now",
           static_cast<long long>(kStopLimit.count()));
    endProcessNow(1);
  }).detach();
}

}  // namespace

void requestStop(const char* what) {
  StopState& stop = state();
  std::unique_lock guard(stop.lock);
  if (++stop.requests > 1) {
    guard.unlock();
    logMsg(kError, kOrigin, "Second stop request (%s): ending at once", what);
    endProcessNow(1);
  }
  logMsg(kInfo, kOrigin, "Stop requested (%s)", what);
  // The interruption runs under the lock, so its StopInterruption cannot be destroyed meanwhile.
  if (stop.interruption) stop.interruption();
  enforceStopLimit();
  stop.requested.notify_all();
}

void requestStopForSignal(int signalNumber) {
  const char* abbreviation = sigabbrev_np(signalNumber);
  requestStop(("SIG" + std::string(abbreviation != nullptr ? abbreviation : "?")).c_str());
}

bool stopRequested() {
  StopState& stop = state();
  std::lock_guard guard(stop.lock);
  return stop.requests > 0;
}

void waitForStopRequest() {
  StopState& stop = state();
  std::unique_lock guard(stop.lock);
  stop.requested.wait(guard, [&] { return stop.requests > 0; });
}

void endProcessNow(int status) {
  if (logger* log = logger::instance()) log->sync();
  std::fflush(stdout);
  // _Exit skips stdio flushing and atexit handlers, which is why the logger is synced and stdout
  // flushed first.
  std::_Exit(status);
}

StopInterruption::StopInterruption(std::function<void()> interrupt) {
  StopState& stop = state();
  std::lock_guard guard(stop.lock);
  // After a stop has been requested, the callback runs at once instead of being stored.
  if (stop.requests > 0) {
    interrupt();
  } else {
    stop.interruption = std::move(interrupt);
  }
}

StopInterruption::~StopInterruption() {
  StopState& stop = state();
  std::lock_guard guard(stop.lock);
  stop.interruption = nullptr;
}

}  // namespace qrl
