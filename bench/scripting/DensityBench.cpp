// Density: 1,000 idle scripts (each sleeping in psleep) at once. Reports the
// resident memory per script against a bare Lua state and a parked thread,
// and how quickly the host answers while they idle.
#include <lua.hpp>

#include <cstdio>
#include <thread>

#include "BenchSupport.h"
#include "platform/Thread.h"
#include "scripting/LuaScriptProxy.h"

namespace {

using namespace qrl;
using namespace qrl::bench;

constexpr int kScripts = 1000;
constexpr const char* kIdle = "while p_data.run do cv_utils.psleep(1000) end\n";

class ParkedThread : public Thread {
 public:
  ParkedThread() : Thread(luaScriptProxy::kStackSize) {}

 protected:
  void execute() override {
    while (!relax(std::chrono::seconds(60))) {
    }
  }
};

double kiBPer(long before, long after, int count) {
  return static_cast<double>(after - before) / count;
}

}  // namespace

int main() {
  BenchHost host;
  if (!host.start()) return 1;
  ScriptResource& registry = host.registry();
  std::ofstream(host.scriptFile("idle.lua")) << kIdle;

  const long before = residentKiB();
  const auto start = Clock::now();
  for (int i = 0; i < kScripts; ++i) {
    std::string message;
    if (registry.addScript("idle" + std::to_string(i), "idle.lua", {}, message, "") != 200) {
      std::fprintf(stderr, "idle%d: %s\n", i, message.c_str());
      return 1;
    }
  }
  const double startSeconds = microsecondsSince(start) / 1e6;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every script is asleep now
  const long after = residentKiB();

  // The first read of a property also stores it in the configuration file;
  // the reads measured here find it there already.
  std::string value;
  if (registry.getScriptProperty("idle500", "name", value) != 200 || value != "idle500") {
    std::fprintf(stderr, "getScriptProperty: %s\n", value.c_str());
    return 1;
  }
  std::vector<double> property;
  for (int i = 0; i < 200; ++i) {
    const auto begin = Clock::now();
    registry.getScriptProperty("idle500", "name", value);
    property.push_back(microsecondsSince(begin));
  }
  std::vector<double> content;
  for (int i = 0; i < 100; ++i) {
    const auto begin = Clock::now();
    std::string message;
    registry.addScript("probe", "", {{"max_run_time", "5"}}, message, "return 1");
    content.push_back(microsecondsSince(begin));
  }
  const auto stopStart = Clock::now();
  registry.stop();
  const double stopSeconds = microsecondsSince(stopStart) / 1e6;

  const long statesBefore = residentKiB();
  std::vector<lua_State*> states;
  for (int i = 0; i < kScripts; ++i) {
    states.push_back(luaL_newstate());
    luaL_openlibs(states.back());
  }
  const long statesAfter = residentKiB();
  for (lua_State* L : states) lua_close(L);

  const long threadsBefore = residentKiB();
  std::vector<std::unique_ptr<ParkedThread>> threads;
  for (int i = 0; i < kScripts; ++i) {
    threads.push_back(std::make_unique<ParkedThread>());
    threads.back()->start();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long threadsAfter = residentKiB();
  for (auto& thread : threads) thread->signal();
  threads.clear();

  std::printf("%d idle scripts added in %.2f s (each listed in the configuration file); stopped in %.2f s\n",
              kScripts, startSeconds, stopSeconds);
  std::printf("resident memory per idle script:   %6.1f KiB\n", kiBPer(before, after, kScripts));
  std::printf("reference: Lua state with libraries %6.1f KiB\n", kiBPer(statesBefore, statesAfter, kScripts));
  std::printf("reference: parked thread            %6.1f KiB\n", kiBPer(threadsBefore, threadsAfter, kScripts));
  std::printf("while idle: getScriptProperty median %.1f us (p90 %.1f us); addScript(\"return 1\") median %.1f us\n",
              median(property), percentile(property, 0.9), median(content));
  return 0;
}
