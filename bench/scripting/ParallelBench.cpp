// Parallel scripts: two CPU-bound scripts at once against one alone (on two
// cores the ratio of wall times should stay near 1), and the cost of the
// count hook that hands the interpreter lock over, on a pure-Lua loop with
// nobody waiting, against a state without hook and one with a hook every
// 1000 instructions.
#include <lua.hpp>

#include <cstdio>
#include <thread>

#include "BenchSupport.h"
#include "config/Configurator.h"
#include "scripting/LuaUniverse.h"
#include "scripting/ScriptResource.h"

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

double runInUniverse() {
  LuaUniverse universe;
  std::lock_guard guard(universe.lock());
  std::string error;
  double seconds = 0;
  universe.protectedCall(
      [&](lua_State* L) {
        luaL_openlibs(L);
        luaL_loadstring(L, kLoop);
        const auto start = Clock::now();
        lua_call(L, 0, 0);
        seconds = secondsSince(start);
      },
      error);
  return seconds;
}

}  // namespace

int main() {
  HostDirectory directory;
  Configurator config(directory.config());
  ScriptResource registry;
  if (config.initialize() != 0 || registry.initialize(&config, "") != 0) return 1;

  std::vector<double> one;
  std::vector<double> two;
  for (int i = 0; i < kRepeats; ++i) {
    one.push_back(runScripts(registry, 1));
    two.push_back(runScripts(registry, 2));
  }
  std::printf("one script alone:   median %.3f s\n", median(one));
  std::printf("two scripts at once: median %.3f s   ratio %.2f\n", median(two), median(two) / median(one));

  std::vector<double> plain;
  std::vector<double> universe;
  std::vector<double> every1000;
  for (int i = 0; i < kRepeats; ++i) {
    plain.push_back(runPlain(0));
    universe.push_back(runInUniverse());
    every1000.push_back(runPlain(1000));
  }
  const double base = median(plain);
  std::printf("pure-Lua loop, no hook:                     median %.3f s\n", base);
  std::printf("pure-Lua loop, hand-over hook (every %d): median %.3f s   %+.1f %%\n", LuaUniverse::kHookInterval,
              median(universe), (median(universe) / base - 1) * 100);
  std::printf("reference: empty hook every 1000:           median %.3f s   %+.1f %%\n", median(every1000),
              (median(every1000) / base - 1) * 100);
  return 0;
}
