// Start latency: a content script "return 1" added through the registry and
// answered with its result, against the cost of its two main parts measured
// alone: a Lua state with the standard libraries, and a thread.
#include <lua.hpp>

#include <cstdio>

#include "BenchSupport.h"
#include "platform/Thread.h"
#include "scripting/LuaScriptProxy.h"

namespace {

using namespace qrl;
using namespace qrl::bench;

constexpr int kRuns = 1000;

// This thread is created with the same stack size a script proxy uses, so the reference pays for a
// stack of that size.
class EmptyThread : public Thread {
 public:
  EmptyThread() : Thread(luaScriptProxy::kStackSize) {}

 protected:
  void execute() override {}
};

// Each call of `body` is timed on its own in microseconds. The times are returned in run order for
// median and percentile, which sort their own copies.
std::vector<double> timeRuns(int runs, const auto& body) {
  std::vector<double> times;
  times.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    times.push_back(microsecondsSince(start));
  }
  return times;
}

void report(const char* what, const std::vector<double>& times) {
  std::printf("%-44s median %8.1f us   p90 %8.1f us\n", what, median(times), percentile(times, 0.9));
}

}  // namespace

int main() {
  BenchHost host;
  if (!host.start()) return 1;
  ScriptResource& registry = host.registry();

  int failures = 0;
  const KeyedTextList properties = {{"max_run_time", "5"}};
  // A run counts as failed unless it answers 200 with the message "1". Every run reuses the script
  // name "s".
  auto addScript = [&] {
    std::string message;
    if (registry.addScript("s", "", properties, message, "return 1") != 200 || message != "1") ++failures;
  };
  // The 50 warm-up times are discarded, so first-use costs do not enter the measured runs.
  timeRuns(50, addScript);  // warm-up
  const std::vector<double> script = timeRuns(kRuns, addScript);

  const std::vector<double> state = timeRuns(kRuns, [] {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_close(L);
  });
  const std::vector<double> thread = timeRuns(kRuns, [] {
    EmptyThread empty;
    empty.start();
    empty.join();
  });

  std::printf("%d runs each\n", kRuns);
  report("addScript(\"return 1\") to its result", script);
  report("reference: luaL_newstate + openlibs + close", state);
  report("reference: thread create + join", thread);
  if (failures != 0) std::printf("FAILED: %d runs did not answer 200 with result 1\n", failures);
  return failures == 0 ? 0 : 1;
}
