/*
 * Exposes the universe's application mutex to Lua as lock and unlock. Both look up the universe of
 * the calling state and only log when there is none. lock waits with the interpreter lock released
 * and stops waiting when the universe is halted here. unlock reports a failed release in the log
 * without raising a Lua error.
 */
#include "bindings/MutexModule.h"

#include <unistd.h>

#include <cstdint>

#include "logging/Logger.h"
#include "lua/LuaUniverse.h"

namespace qrl {
namespace {

// Used only for the %lx in log messages.
unsigned long stateAddress(lua_State* L) {
  return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(L));
}

LuaUniverse* universeOf(lua_State* L, const char* origin) {
  LuaUniverse* universe = LuaUniverse::of(L);
  if (universe == nullptr) logMsg(kError, origin, "Error acquiring 'this' pointer for State 0x%lx", stateAddress(L));
  return universe;
}

void lockAppMutex(lua_State* L, LuaUniverse& universe) {
  UnlockedScope unlocked(L);
  // The predicate is checked while waiting, so halting the script ends the wait.
  universe.appMutex().lock([&universe] { return universe.haltedHere(); });
}

int l_applock(lua_State* L) {
  if (LuaUniverse* universe = universeOf(L, "l_applock")) lockAppMutex(L, *universe);
  return 0;
}

int l_appunlock(lua_State* L) {
  LuaUniverse* universe = universeOf(L, "l_appunlock");
  // A false return means this thread did not hold the lock; it is logged with the thread id, and
  // the script sees no error.
  if (universe != nullptr && !universe->appMutex().unlock()) {
    logMsg(kError, "l_appunlock", "[%d] Attempt to unlock app_mutex while not holding it.L= 0x%lx",
           static_cast<int>(gettid()), stateAddress(L));
  }
  return 0;
}

}  // namespace

void openMutexModule(lua_State* L) {
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, l_appunlock);
  lua_setfield(L, -2, "unlock");
  lua_pushcfunction(L, l_applock);
  lua_setfield(L, -2, "lock");
  // The two lua_setglobal calls pop the copy and then the table, so both globals name one table
  // and the stack ends balanced.
  lua_pushvalue(L, -1);
  lua_setglobal(L, "ps_mutex");
  lua_setglobal(L, "cv_mutex");
}

}  // namespace qrl
