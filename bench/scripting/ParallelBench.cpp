// Parallel scripts: two CPU-bound scripts at once against one alone (on two
// cores the ratio of wall times should stay near 1, and the process should
// use two cores meanwhile). Then the lock hand-over: the pure-Lua loop in a
// script's universe with nobody waiting (no hook is installed) against a
// plain state and one with a count hook every 1000 instructions, and how
// long a thread waits for the lock of a universe that loops in pure Lua.
#include <lua.hpp>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "BenchSupport.h"
#include "lua/LuaUniverse.h"

namespace {

using namespace qrl;
using namespace qrl::bench;

constexpr const char* kLoop = "local s = 0 for i = 1, 40000000 do s = s + i % 7 end return s";
constexpr int kRepeats = 5;

double secondsSince(Clock::time_point start) {
  return microsecondsSince(start) / 1e6;
}

// Wall time of `count` copies of the loop added as content scripts at once.
double runScripts(ScriptResource& registry, int count) {
  std::vector<std::thread> callers;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    callers.emplace_back([&registry, i] {
      std::string message;
      if (registry.addScript("loop" + std::to_string(i), "", {}, message, kLoop) != 200) {
        std::fprintf(stderr, "script failed: %s\n", message.c_str());
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  return secondsSince(start);
}

void noOpHook(lua_State*, lua_Debug*) {}

double runPlain(int hookInterval) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (hookInterval > 0) lua_sethook(L, noOpHook, LUA_MASKCOUNT, hookInterval);
  luaL_loadstring(L, kLoop);
  const auto start = Clock::now();
  lua_pcall(L, 0, 0, 0);
  const double seconds = secondsSince(start);
  lua_close(L);
  return seconds;
}

// The loop in a universe; with `probes`, another thread takes the lock that
// many times while the loop runs and the waits are collected.
double runInUniverse(int probes, std::vector<double>* waits) {
  LuaUniverse universe;
  std::atomic<bool> running{false};
  std::thread prober;
  if (probes > 0) {
    prober = std::thread([&] {
      while (!running) std::this_thread::yield();
      for (int i = 0; i < probes; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        const auto start = Clock::now();
        universe.lock();
        waits->push_back(microsecondsSince(start));
        universe.unlock();
      }
    });
  }
  double seconds = 0;
  {
    std::lock_guard guard(universe);
    std::string error;
    universe.protectedCall(
        [&](lua_State* L) {
          LuaUniverse::openStandardLibraries(L);
          luaL_loadstring(L, kLoop);
          running = true;
          const auto start = Clock::now();
          lua_call(L, 0, 0);
          seconds = secondsSince(start);
        },
        error);
  }
  if (prober.joinable()) prober.join();
  return seconds;
}

// CPU time of the process in seconds.
double processCpuSeconds() {
  timespec time{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  BenchHost host;
  if (!host.start()) return 1;
  ScriptResource& registry = host.registry();

  std::vector<double> one;
  std::vector<double> two;
  std::vector<double> cores;
  for (int i = 0; i < kRepeats; ++i) {
    one.push_back(runScripts(registry, 1));
    const double cpuBefore = processCpuSeconds();
    two.push_back(runScripts(registry, 2));
    cores.push_back((processCpuSeconds() - cpuBefore) / two.back());
  }
  std::printf("one script alone:    min %.3f s  median %.3f s\n", *std::min_element(one.begin(), one.end()),
              median(one));
  std::printf("two scripts at once: min %.3f s  median %.3f s  ratio of minima %.2f, of medians %.2f;"
              " cores used %.2f\n",
              *std::min_element(two.begin(), two.end()), median(two),
              *std::min_element(two.begin(), two.end()) / *std::min_element(one.begin(), one.end()),
              median(two) / median(one), median(cores));

  std::vector<double> plain;
  std::vector<double> universe;
  std::vector<double> every1000;
  for (int i = 0; i < kRepeats; ++i) {
    plain.push_back(runPlain(0));
    universe.push_back(runInUniverse(0, nullptr));
    every1000.push_back(runPlain(1000));
  }
  const auto best = [](const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); };
  const double base = best(plain);
  std::printf("pure-Lua loop, plain state:                 min %.3f s\n", base);
  std::printf("pure-Lua loop, script universe, no waiter:  min %.3f s  %+.1f %%\n", best(universe),
              (best(universe) / base - 1) * 100);
  std::printf("reference: empty count hook every 1000:     min %.3f s  %+.1f %%\n", best(every1000),
              (best(every1000) / base - 1) * 100);

  std::vector<double> waits;
  const double probed = runInUniverse(200, &waits);
  std::printf("lock taken 200 times during the loop: wait median %.1f us, p90 %.1f us, max %.1f us;"
              " loop %.3f s\n",
              median(waits), percentile(waits, 0.9), *std::max_element(waits.begin(), waits.end()), probed);
  return 0;
}
