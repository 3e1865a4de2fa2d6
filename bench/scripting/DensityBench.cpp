// Density: 1,000 idle scripts (or the number given as the argument), each
// sleeping in psleep, at once. Reports the time to start them, the resident
// memory per script against a bare Lua state and a parked thread, the CPU the
// idle scripts take, and how quickly the host answers while they idle.
#include <lua.hpp>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "BenchSupport.h"
#include "platform/Thread.h"
#include "scripting/LuaScriptProxy.h"

namespace {

using namespace qrl;
using namespace qrl::bench;

int kScripts = 1000;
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

// CPU time (user and system) of the whole process so far.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double kiBPer(long before, long after, int count) {
  return static_cast<double>(after - before) / count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kScripts = std::atoi(argv[1]);
  if (kScripts <= 500) {
    std::fprintf(stderr, "usage: bench_script_density [number of scripts, more than 500]\n");
    return 2;
  }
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
  constexpr int kIdleSeconds = 10;
  const double idleCpuStart = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
  const double idleCorePercent = (cpuSeconds() - idleCpuStart) * 100 / kIdleSeconds;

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

  // The host's start with all of them in its configuration.
  luaConfigurator restartedConfig(host.configFile());
  ScriptResource restarted(openHostModules);
  if (restartedConfig.initialize() != 0) return 1;
  const auto restartStart = Clock::now();
  if (restarted.initialize(&restartedConfig, "") != 0) return 1;
  const double restartSeconds = microsecondsSince(restartStart) / 1e6;
  restarted.stop();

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

  std::printf("%d idle scripts added in %.2f s, %.3f ms each (each listed in the configuration file); "
              "stopped in %.2f s\n",
              kScripts, startSeconds, startSeconds * 1000 / kScripts, stopSeconds);
  std::printf("a host with them in its configuration started in %.2f s, %.3f ms each\n", restartSeconds,
              restartSeconds * 1000 / kScripts);
  std::printf("while idle for %d s: %.1f %% of a core\n", kIdleSeconds, idleCorePercent);
  std::printf("resident memory per idle script:   %6.1f KiB\n", kiBPer(before, after, kScripts));
  std::printf("reference: Lua state with libraries %6.1f KiB\n", kiBPer(statesBefore, statesAfter, kScripts));
  std::printf("reference: parked thread            %6.1f KiB\n", kiBPer(threadsBefore, threadsAfter, kScripts));
  std::printf("while idle: getScriptProperty median %.1f us (p90 %.1f us); addScript(\"return 1\") median %.1f us\n",
              median(property), percentile(property, 0.9), median(content));
  return 0;
}
