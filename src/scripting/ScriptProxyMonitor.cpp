/*
 * Watchdog thread for one script: execute waits until the maximum run time passes or the thread is
 * signaled. A signal ends it quietly; a timeout logs, stops the script and signals itself. The
 * destructor joins, so destroying a monitor waits for execute to return.
 */
#include "scripting/ScriptProxyMonitor.h"

#include <chrono>

#include "logging/Logger.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "luaScriptProxyMonitor::execute";
// The monitor does little and sleeps most of the time.
constexpr std::size_t kMonitorStackSize = 64 * 1024;

}  // namespace

luaScriptProxyMonitor::luaScriptProxyMonitor(ScriptProxy* script, int maxRunTime)
    : Thread(kMonitorStackSize), script_(script), maxRunTime_(maxRunTime) {}

luaScriptProxyMonitor::~luaScriptProxyMonitor() {
  join();
}

void luaScriptProxyMonitor::execute() {
  logMsg(kInfo, kOrigin, "Starting");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxRunTime_);
  while (!isSignaled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // duration_cast rounds down; the added 1 ms keeps a wait from ending just short of the
    // deadline.
    relax(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
  }
  if (isSignaled()) return;
  logMsg(kInfo, kOrigin, "Timed out");
  if (script_ != nullptr) {
    script_->stopScript();
  } else {
    logMsg(kError, kOrigin, "MULL script pointer");
  }
  signal();
}

}  // namespace qrl
