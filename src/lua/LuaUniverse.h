// LuaUniverse: one script's Lua world, a parent state and every Lua thread
// made from it (the script's thread, its coroutines, its callback threads),
// together with the lock that any thread touching it must hold.
//
// Locking. Host code locks the universe (it is BasicLockable) before it
// enters the state, and enters it only through protectedCall() (and, inside
// one, runThread()), so that no Lua error ever escapes into C++. Module
// functions give the lock up around blocking work with an UnlockedScope,
// and another thread may then enter the state. A call leaves a frame on the
// stack of the Lua state it runs on, and the frames on one stack must end
// in the order they began. So at most one call that may give the lock up
// (the script's chunk) runs on the parent state, every other such call (a
// callback) runs on a Lua thread of its own, and any other entry into the
// parent state keeps the lock until it has ended.
//
// A thread that finds the lock taken while the holder runs pure Lua code
// "pokes" the Lua thread the holder is running: it installs a count hook
// there that fires after kHandOverInstructions instructions, hands the lock
// over and removes itself. So a waiter gets the lock within microseconds, a
// short callback finishes before it is interrupted (many callbacks of one
// script can wait for each other without handing the lock round at every
// instruction), and a script pays nothing for the hook while nobody waits.
// To know which Lua thread runs, the universe is told at every switch: host
// entries, UnlockedScope, and coroutine.resume / coroutine.wrap, which
// openStandardLibraries() replaces with versions that report the switch.
//
// Stopping. requestStop() makes p_data.run false; requestHalt() makes the
// script's own thread and its callbacks in flight (see CallbackScope) raise
// kShutdownMessage at their next Lua instruction and keep raising it (a
// pcall cannot swallow it); other host code in the state is left alone.
// Neither waits for the lock: they poke the running Lua thread, and the
// request is carried out by the threads inside the state, in the hook or
// when a module function takes the lock back. Sleeping module functions
// wake up at once through waitForStopSignal().
//
// Installing a hook on a Lua thread that another OS thread is running is
// the asynchronous use lua_sethook() was written for (Lua's own interpreter
// does it from a signal handler); the pokes are serialised with every
// switch of the running thread, so a poke never reaches a Lua thread that
// has stopped running (and might have been collected).
//
// Module code finds the universe of any of its states with of(), and
// through it the registry of scripts the script belongs to.
#pragma once

#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "logging/ScriptLog.h"
#include "lua/AppMutex.h"
#include "lua/InterpreterLock.h"
#include "platform/SignalCount.h"

namespace qrl {

class ScriptRegistry;  // scripting/ScriptRegistry.h

class LuaUniverse {
 public:
  static constexpr const char* kShutdownMessage = "HookRoutine: Shutdown requested!";
  // Lua instructions a lock holder runs, once a thread waits, before it
  // hands the lock over (stop and halt requests act at the next one).
  static constexpr int kHandOverInstructions = 1000;

  // Creates the parent state (no libraries yet); valid() tells whether that
  // worked. `registry` (none: nullptr) is the registry of the script that
  // lives here, which must outlive the universe.
  explicit LuaUniverse(ScriptRegistry* registry = nullptr);
  // Closes the state. No other thread may be inside it any more.
  ~LuaUniverse();
  LuaUniverse(const LuaUniverse&) = delete;
  LuaUniverse& operator=(const LuaUniverse&) = delete;

  bool valid() const { return state_ != nullptr; }
  lua_State* state() const { return state_; }
  AppMutex& appMutex() { return appMutex_; }
  ScriptRegistry* registry() const { return registry_; }
  // The script's own log (none: nullptr), set before any Lua code runs.
  void setScriptLog(std::shared_ptr<ScriptLog> log) { scriptLog_ = std::move(log); }
  ScriptLog* scriptLog() const { return scriptLog_.get(); }

  void lock();
  // Like lock(), but gives up at `deadline`; false when the lock was not taken.
  bool lockUntil(std::chrono::steady_clock::time_point deadline);
  void unlock();

  // The universe that `L` (any thread of it) belongs to; nullptr for a state
  // that was not made by a LuaUniverse.
  static LuaUniverse* of(lua_State* L);

  // luaL_openlibs(), with coroutine.resume and coroutine.wrap reporting
  // which Lua thread runs. Raises Lua errors (call it protected).
  static void openStandardLibraries(lua_State* L);

  // Runs body(L) on the parent state in protected mode. The caller holds the
  // lock. A Lua error raised inside, and a C++ exception thrown by the body,
  // end the call: the result is Lua's status (0 on success) and `error`
  // receives the message. The body must not keep C++ objects with
  // destructors alive across Lua calls that may raise (they would be
  // skipped by the error's longjmp).
  template <typename Body>
  int protectedCall(Body&& body, std::string& error) {
    return protectedCall(state_, std::forward<Body>(body), error);
  }
  // The same on `L`, the parent state or a Lua thread of the universe that
  // no other thread uses while the call runs; body(L) may call Lua code on
  // L itself, which may give the lock up.
  template <typename Body>
  int protectedCall(lua_State* L, Body&& body, std::string& error);
  // Inside a protectedCall() body: lua_pcall() on another Lua thread of the
  // universe, which holds the function and its arguments.
  int runThread(lua_State* thread, int arguments, int results);

  // Marks the calling thread as the script's own thread (the one that runs
  // its chunk) until leaveScriptThread().
  void enterScriptThread();
  void leaveScriptThread();
  bool onScriptThread() const;
  // True when the calling thread runs a callback of the script (CallbackScope).
  bool inCallbackHere() const;

  void requestStop();
  void requestHalt();
  bool stopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
  bool haltRequested() const { return haltRequested_.load(std::memory_order_acquire); }
  // True when the script has been halted and the calling thread is the
  // script's own thread or runs one of its callbacks.
  bool haltedHere() const;

  // The number of stop and halt requests so far.
  std::uint32_t stopSignals() const { return stopSignals_.value(); }
  // Sleeps until `deadline` (never less); returns true early once
  // stopSignals() differs from `seen` (so a request made before `seen` was
  // read does not cut the sleep short).
  bool waitForStopSignal(std::chrono::steady_clock::time_point deadline, std::uint32_t seen);
  // With the lock held: makes p_data.run false if a stop is pending and has
  // not been applied yet; true when it did so now. May raise a Lua (memory)
  // error.
  bool applyPendingStop(lua_State* L);

  // With the lock held: a full garbage collection, unless the universe has
  // allocated nothing since the last one made here (a script that idles in
  // a sleep loop then pays nothing for it). True when it collected.
  bool collectGarbage();

 private:
  friend class UnlockedScope;
  friend class CallbackScope;

  static void* allocate(void* self, void* block, std::size_t oldSize, std::size_t newSize);
  static int panic(lua_State* L);
  static void countHook(lua_State* L, lua_Debug* record);
  static int callWhileRunning(lua_State* L, lua_State* coroutine);
  static int trackedResume(lua_State* L);
  static int trackedWrap(lua_State* L);
  static int trackedWrapCall(lua_State* L);
  template <typename Body>
  static int invokeBody(lua_State* L);
  // The error object on top of L as text, without calling into Lua.
  static std::string errorText(lua_State* L);

  // The lock holder reports the Lua thread it runs from now on (nullptr: none).
  void switchTo(lua_State* L);
  // Makes the running Lua thread, if any, call the hook: at its next
  // instruction when a stop is pending, else after kHandOverInstructions.
  void poke();
  void lockPoking();
  // With the lock and pokeMutex_ held, on the thread that runs `L`: installs
  // the hook when it has work to do there, with the count that work needs;
  // false when it has none.
  bool installHookIfNeeded(lua_State* L);
  void signalSleepers();

  lua_State* state_ = nullptr;
  ScriptRegistry* const registry_;
  std::shared_ptr<ScriptLog> scriptLog_;
  InterpreterLock lock_;
  AppMutex appMutex_;

  std::mutex pokeMutex_;
  lua_State* running_ = nullptr;  // guarded by pokeMutex_; the Lua thread the lock holder runs

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> haltRequested_{false};
  bool runCleared_ = false;  // guarded by lock_
  // Allocations (and growths) of memory blocks so far, and their number as
  // the last collection of collectGarbage() began; guarded by lock_ (Lua
  // allocates only while the lock is held).
  std::uint64_t allocations_ = 0;
  std::uint64_t allocationsAtCollection_ = 0;

  SignalCount stopSignals_;
};

// Gives the universe's lock up for the scope's lifetime (around blocking
// work in a module function) and takes it back at the end; on the way back
// it arranges for pending requests to be carried out at the next Lua
// instruction of `L`. Does nothing for a state without a universe.
// Create it in a C++ helper that returns before any Lua call is made.
class UnlockedScope {
 public:
  explicit UnlockedScope(lua_State* L);
  ~UnlockedScope();
  UnlockedScope(const UnlockedScope&) = delete;
  UnlockedScope& operator=(const UnlockedScope&) = delete;

 private:
  lua_State* const L_;
  LuaUniverse* const universe_;
};

// Marks the calling thread, for the scope's lifetime, as running a callback
// of `universe` (the script's code on another thread than its own), which a
// halt reaches as it reaches the script's thread. Scopes nest.
class CallbackScope {
 public:
  explicit CallbackScope(const LuaUniverse& universe);
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const LuaUniverse* const previous_;
};

template <typename Body>
int LuaUniverse::protectedCall(lua_State* L, Body&& body, std::string& error) {
  using Target = std::remove_reference_t<Body>;
  switchTo(L);
  const int status = lua_cpcall(L, &invokeBody<Target>, &body);
  switchTo(nullptr);
  if (status != 0) {
    error = errorText(L);
    lua_pop(L, 1);
  }
  return status;
}

template <typename Body>
int LuaUniverse::invokeBody(lua_State* L) {
  auto* body = static_cast<Body*>(lua_touserdata(L, 1));
  lua_pop(L, 1);
  const char* failure = nullptr;
  try {
    (*body)(L);
  } catch (const std::bad_alloc&) {
    failure = "not enough memory";
  } catch (...) {
    failure = "unexpected C++ exception";
  }
  if (failure != nullptr) return luaL_error(L, "%s", failure);
  return 0;
}

}  // namespace qrl
