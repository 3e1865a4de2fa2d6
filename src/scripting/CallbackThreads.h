// CallbackThreads: the Lua threads a script's callbacks run on.
//
// A callback may give the interpreter lock up (it sleeps, waits, calls out)
// while other callbacks and the script run, so each callback in flight has
// a Lua thread, and so a stack, of its own until it has answered. Threads
// are made on demand in the script's state, anchored in its registry and
// kept for later callbacks, up to kKept idle ones; a thread made while more
// are in use is let go after its call. A thread is handed out with the
// script's globals as its environment (a callback may have replaced them).
//
// Every operation needs the universe's lock.
#pragma once

#include <lua.hpp>

#include <string>
#include <vector>

#include "lua/LuaUniverse.h"

namespace qrl {

class CallbackThreads {
 public:
  static constexpr std::size_t kKept = 32;

  struct Lease {
    lua_State* thread = nullptr;
    int anchor = LUA_NOREF;  // the thread's reference in the registry
  };

  CallbackThreads() { idle_.reserve(kKept); }

  // A thread for one callback: an idle one, or a new one. Lua's status (0
  // on success; otherwise `error` says why no thread could be made).
  int acquire(LuaUniverse& universe, Lease& lease, std::string& error);
  // Takes the thread back once the call on it has ended.
  void release(LuaUniverse& universe, const Lease& lease);

 private:
  std::vector<Lease> idle_;
  int globals_ = LUA_NOREF;  // the script's globals, anchored in the registry
};

}  // namespace qrl
