// The interpreter lock of a Lua universe and the delivery of stop requests
// to code that runs pure Lua.
#include "scripting/LuaUniverse.h"

#include <gtest/gtest.h>

#include <atomic>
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

class LuaUniverseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLooping = false;
    gReleased = false;
    ASSERT_TRUE(universe.valid());
    std::lock_guard guard(universe.lock());
    ASSERT_EQ(universe.protectedCall(
                  [](lua_State* L) {
                    luaL_openlibs(L);
                    lua_register(L, "looping", l_looping);
                    lua_register(L, "released", l_released);
                    luaL_dostring(L, "p_data = { run = true }");
                  },
                  error),
              0);
  }

  // Runs `source` on a thread of its own as the script's thread; the
  // result is its error message, or "ok".
  std::thread runScript(const char* source, std::string& outcome) {
    return std::thread([this, source, &outcome] {
      universe.enterScriptThread();
      std::lock_guard guard(universe.lock());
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

  void waitUntilLooping() {
    while (!gLooping) std::this_thread::yield();
  }

  LuaUniverse universe;
  std::string error;
};

TEST_F(LuaUniverseTest, WaitingThreadGetsTheLockWhileScriptLoopsInPureLua) {
  std::string outcome;
  std::thread script = runScript("looping() while not released() do end", outcome);
  waitUntilLooping();
  {
    // Only reachable through the hook's hand-over: the loop never calls a
    // function that gives the lock up.
    std::lock_guard guard(universe.lock());
    gReleased = true;
  }
  script.join();
  EXPECT_EQ(outcome, "ok");
}

TEST_F(LuaUniverseTest, StopRequestClearsRunFlagInsideAPureLuaLoop) {
  std::string outcome;
  std::thread script = runScript("looping() while p_data.run do end", outcome);
  waitUntilLooping();
  universe.requestStop();
  script.join();
  EXPECT_EQ(outcome, "ok");
}

TEST_F(LuaUniverseTest, HaltRaisesOnTheScriptThreadEvenThroughPcall) {
  std::string outcome;
  std::thread script =
      runScript("looping() while true do pcall(function() while true do end end) end", outcome);
  waitUntilLooping();
  universe.requestHalt();
  script.join();
  EXPECT_EQ(outcome, LuaUniverse::kShutdownMessage);
}

TEST_F(LuaUniverseTest, HaltLeavesOtherThreadsAloneButCloseEndsThem) {
  universe.requestHalt();  // this thread is not the script's thread
  std::lock_guard guard(universe.lock());
  ASSERT_EQ(universe.protectedCall([](lua_State* L) { luaL_dostring(L, "for i = 1, 100000 do end"); }, error), 0);
  universe.requestClose();
  EXPECT_NE(universe.protectedCall(
                [](lua_State* L) {
                  if (luaL_loadstring(L, "for i = 1, 100000 do end") != 0) lua_error(L);
                  lua_call(L, 0, 0);
                },
                error),
            0);
  EXPECT_EQ(error, LuaUniverse::kShutdownMessage);
}

TEST_F(LuaUniverseTest, ForeignStatesHaveNoUniverse) {
  EXPECT_EQ(LuaUniverse::of(universe.state()), &universe);
  lua_State* plain = luaL_newstate();
  EXPECT_EQ(LuaUniverse::of(plain), nullptr);
  lua_close(plain);
}

}  // namespace
}  // namespace qrl
