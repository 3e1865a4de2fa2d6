// The interpreter lock of a Lua universe and the delivery of stop requests
// to code that runs pure Lua, also inside coroutines.
#include "lua/LuaUniverse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace qrl {
namespace {

std::atomic<bool> gLooping{false};
std::atomic<bool> gReleased{false};

// Lua: looping() marks that the loop has started, released() ends it.
int l_looping(lua_State*) {
  gLooping = true;
  return 0;
}
int l_released(lua_State* L) {
  lua_pushboolean(L, gReleased.load());
  return 1;
}

// A universe with the standard libraries, looping(), released() and p_data.
std::unique_ptr<LuaUniverse> makeUniverse() {
  auto universe = std::make_unique<LuaUniverse>();
  std::lock_guard guard(*universe);
  std::string error;
  universe->protectedCall(
      [](lua_State* L) {
        LuaUniverse::openStandardLibraries(L);
        lua_register(L, "looping", l_looping);
        lua_register(L, "released", l_released);
        luaL_dostring(L, "p_data = { run = true }");
      },
      error);
  return universe;
}

// Runs `source` on a thread of its own as the script's thread; `outcome` is
// then "ok" or the error message.
std::thread runScript(LuaUniverse& universe, const char* source, std::string& outcome) {
  return std::thread([&universe, source, &outcome] {
    universe.enterScriptThread();
    std::lock_guard guard(universe);
    std::string message;
    const int status = universe.protectedCall(
        [source](lua_State* L) {
          if (luaL_loadstring(L, source) != 0) lua_error(L);
          lua_call(L, 0, 0);
        },
        message);
    outcome = status == 0 ? "ok" : message;
    universe.leaveScriptThread();
  });
}

// What another thread does to a script that loops in pure Lua.
enum class Action { kTakeLock, kStop, kHalt };

TEST(LuaUniverse, PureLuaLoopsHandTheLockOverAndSeeStops) {
  const struct {
    const char* source;
    Action action;
    const char* outcome;  // the end of the outcome text
  } cases[] = {
      {"looping() while not released() do end", Action::kTakeLock, "ok"},
      {"coroutine.resume(coroutine.create(function() looping() while not released() do end end))",
       Action::kTakeLock, "ok"},
      {"coroutine.wrap(function() looping() while not released() do end end)()", Action::kTakeLock, "ok"},
      {"looping() while p_data.run do end", Action::kStop, "ok"},
      {"coroutine.wrap(function() looping() while p_data.run do end end)()", Action::kStop, "ok"},
      {"looping() while true do pcall(function() while true do end end) end", Action::kHalt,
       LuaUniverse::kShutdownMessage},
      {"while true do coroutine.resume(coroutine.create(function() looping() while true do end end)) end",
       Action::kHalt, LuaUniverse::kShutdownMessage},
      {"coroutine.wrap(function() looping() while true do end end)()", Action::kHalt,
       LuaUniverse::kShutdownMessage},
  };
  for (const auto& c : cases) {
    gLooping = false;
    gReleased = false;
    const std::unique_ptr<LuaUniverse> universe = makeUniverse();
    std::string outcome;
    std::thread script = runScript(*universe, c.source, outcome);
    while (!gLooping) std::this_thread::yield();
    switch (c.action) {
      case Action::kTakeLock: {
        // Only reachable through the hand-over: the loop never calls a
        // function that gives the lock up.
        std::lock_guard guard(*universe);
        gReleased = true;
        break;
      }
      case Action::kStop: universe->requestStop(); break;
      case Action::kHalt: universe->requestHalt(); break;
    }
    script.join();
    EXPECT_TRUE(outcome.ends_with(c.outcome)) << c.source << ": " << outcome;
  }
}

TEST(LuaUniverse, HaltLeavesOtherThreadsAlone) {
  const std::unique_ptr<LuaUniverse> universe = makeUniverse();
  universe->requestHalt();  // this thread is not the script's thread
  std::lock_guard guard(*universe);
  std::string error;
  EXPECT_EQ(universe->protectedCall(
                [](lua_State* L) {
                  if (luaL_loadstring(L, "for i = 1, 100000 do end") != 0) lua_error(L);
                  lua_call(L, 0, 0);
                },
                error),
            0);
}

TEST(LuaUniverse, LockUntilGivesUpAtTheDeadlineUnlessTheHolderRunsLua) {
  using namespace std::chrono_literals;
  const std::unique_ptr<LuaUniverse> universe = makeUniverse();
  // Held by a thread outside Lua: only its release lets a waiter in.
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    std::lock_guard guard(*universe);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  EXPECT_FALSE(universe->lockUntil(std::chrono::steady_clock::now() + 20ms));
  release = true;
  ASSERT_TRUE(universe->lockUntil(std::chrono::steady_clock::now() + 10s));
  universe->unlock();
  holder.join();

  // Held by a loop in pure Lua: the hand-over lets the waiter in.
  gLooping = false;
  gReleased = false;
  std::string outcome;
  std::thread script = runScript(*universe, "looping() while not released() do end", outcome);
  while (!gLooping) std::this_thread::yield();
  ASSERT_TRUE(universe->lockUntil(std::chrono::steady_clock::now() + 10s));
  gReleased = true;
  universe->unlock();
  script.join();
  EXPECT_EQ(outcome, "ok");
}

// Full collections until one is skipped (a collection that shrinks the
// string table allocates the smaller one, so a few may follow each other).
int collectUntilSkipped(LuaUniverse& universe) {
  int collections = 0;
  while (universe.collectGarbage() && collections < 32) ++collections;
  return collections;
}

// A sleeping script collects only when something was allocated since its
// last collection, and garbage left by finalizers is not forgotten.
TEST(LuaUniverse, CollectsGarbageOnlyAfterAllocations) {
  const std::unique_ptr<LuaUniverse> universe = makeUniverse();
  std::lock_guard guard(*universe);
  lua_State* L = universe->state();
  EXPECT_GE(collectUntilSkipped(*universe), 1);
  EXPECT_FALSE(universe->collectGarbage());
  const int idle = lua_gc(L, LUA_GCCOUNT, 0);

  ASSERT_EQ(luaL_dostring(L, "local t = {} for i = 1, 20000 do t[i] = tostring(i) end"), 0);
  EXPECT_GT(lua_gc(L, LUA_GCCOUNT, 0), idle + 500);
  EXPECT_GE(collectUntilSkipped(*universe), 1);
  EXPECT_LE(lua_gc(L, LUA_GCCOUNT, 0), idle + 4);
  EXPECT_FALSE(universe->collectGarbage());

  // The finalizer leaves a large table behind; the collection that ran it
  // must not count as having seen that table.
  ASSERT_EQ(luaL_dostring(L,
                          "local p = newproxy(true)\n"
                          "getmetatable(p).__gc = function()\n"
                          "  local t = {} for i = 1, 20000 do t[i] = tostring(i) end\n"
                          "end\n"
                          "p = nil"),
            0);
  EXPECT_TRUE(universe->collectGarbage());
  EXPECT_GT(lua_gc(L, LUA_GCCOUNT, 0), idle + 500);
  EXPECT_GE(collectUntilSkipped(*universe), 1);
  EXPECT_LE(lua_gc(L, LUA_GCCOUNT, 0), idle + 4);
}

TEST(LuaUniverse, ForeignStatesHaveNoUniverse) {
  const std::unique_ptr<LuaUniverse> universe = makeUniverse();
  EXPECT_EQ(LuaUniverse::of(universe->state()), universe.get());
  lua_State* plain = luaL_newstate();
  EXPECT_EQ(LuaUniverse::of(plain), nullptr);
  lua_close(plain);
}

}  // namespace
}  // namespace qrl
