#include "scripting/CallbackThreads.h"

namespace qrl {

int CallbackThreads::acquire(LuaUniverse& universe, Lease& lease, std::string& error) {
  if (idle_.empty()) {
    return universe.protectedCall(
        [&](lua_State* L) {
          if (globals_ == LUA_NOREF) {
            lua_pushvalue(L, LUA_GLOBALSINDEX);
            globals_ = luaL_ref(L, LUA_REGISTRYINDEX);
          }
          // A new thread shares the globals of the state that makes it.
          lease.thread = lua_newthread(L);
          lease.anchor = luaL_ref(L, LUA_REGISTRYINDEX);
        },
        error);
  }
  lease = idle_.back();
  idle_.pop_back();
  // Neither call can raise: the thread's stack is empty and has room, and
  // the globals already exist.
  lua_rawgeti(lease.thread, LUA_REGISTRYINDEX, globals_);
  lua_replace(lease.thread, LUA_GLOBALSINDEX);
  return 0;
}

void CallbackThreads::release(LuaUniverse& universe, const Lease& lease) {
  lua_settop(lease.thread, 0);
  if (idle_.size() < kKept) {
    idle_.push_back(lease);
    return;
  }
  // Unanchored, the thread goes with the next collection. Should this fail
  // (no memory), the thread stays anchored until the state is closed.
  std::string error;
  universe.protectedCall([&](lua_State* L) { luaL_unref(L, LUA_REGISTRYINDEX, lease.anchor); }, error);
}

}  // namespace qrl
