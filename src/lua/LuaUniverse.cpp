/*
 * The state is created with allocate as its allocator and the universe as its userdata, which is
 * how of() finds the universe of any Lua thread. Waiting for the lock calls poke(), which hooks
 * running_, the Lua thread the holder last reported through switchTo(). countHook then hands the
 * lock over, applies stops and raises the halt error. Thread-local marks record which threads a
 * halt reaches.
 */
#include "lua/LuaUniverse.h"

#include <cstdio>
#include <cstdlib>

#include "logging/Logger.h"

namespace qrl {
namespace {

// Per OS thread: the universe whose script thread this is, and the universe whose callback runs
// here (CallbackScope saves and restores this one, so scopes nest).
thread_local const LuaUniverse* tlsScriptUniverse = nullptr;
thread_local const LuaUniverse* tlsCallbackUniverse = nullptr;

}  // namespace

LuaUniverse::LuaUniverse(ScriptRegistry* registry) : registry_(registry) {
  state_ = lua_newstate(&LuaUniverse::allocate, this);
  if (state_ != nullptr) lua_atpanic(state_, &LuaUniverse::panic);
}

LuaUniverse::~LuaUniverse() {
  if (state_ == nullptr) return;
  // lua_close can run finalizers in the state, so the state is closed under the universe's lock
  // like any other entry.
  std::lock_guard guard(*this);
  lua_close(state_);
}

void* LuaUniverse::allocate(void* self, void* block, std::size_t oldSize, std::size_t newSize) {
  // Lua frees with newSize 0 and expects nullptr back. Only growths are counted: 16 to 32 bytes
  // counts, 32 to 16 does not.
  if (newSize == 0) {
    std::free(block);
    return nullptr;
  }
  if (newSize > oldSize) ++static_cast<LuaUniverse*>(self)->allocations_;
  return std::realloc(block, newSize);
}

bool LuaUniverse::collectGarbage() {
  if (allocations_ == allocationsAtCollection_) return false;
  // Counted before collecting: what the collection itself allocates
  // (finalizers run Lua code) is left for the next one to look at.
  allocationsAtCollection_ = allocations_;
  lua_gc(state_, LUA_GCCOLLECT, 0);
  return true;
}

LuaUniverse* LuaUniverse::of(lua_State* L) {
  void* self = nullptr;
  // Only states made by the constructor carry allocate as their allocator, so this comparison
  // tells a universe's state from a foreign one.
  return lua_getallocf(L, &self) == &LuaUniverse::allocate ? static_cast<LuaUniverse*>(self) : nullptr;
}

// Every entry into a state goes through lua_cpcall or lua_pcall, so Lua only
// panics when host code broke that rule. Nothing can be unwound safely from
// here: log the line and end the process.
int LuaUniverse::panic(lua_State* L) {
  const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(no message)";
  std::fprintf(stderr, "lua_State Panic: Lua_State = %p, Panic Message = %s\n", static_cast<void*>(L), message);
  logMsg(kError, "lua_State Panic", "Lua_State = 0x%lx, Panic Message = %s",
         static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(L)), message);
  if (logger* log = logger::instance()) log->sync();
  std::abort();
}

std::string LuaUniverse::errorText(lua_State* L) {
  switch (lua_type(L, -1)) {
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* text = lua_tolstring(L, -1, &length);
      return std::string(text, length);
    }
    case LUA_TNUMBER: {
      char text[LUAI_MAXNUMBER2STR];
      // Formats the number the way Lua does, avoiding lua_tostring, which would convert the
      // stacked value in place.
      std::snprintf(text, sizeof text, LUA_NUMBER_FMT, lua_tonumber(L, -1));
      return text;
    }
    default: return std::string("(error object is a ") + lua_typename(L, lua_type(L, -1)) + " value)";
  }
}

void LuaUniverse::lock() {
  // While this thread waits, poke() makes the holder's running Lua thread reach the hook and hand
  // the lock over.
  lock_.lock([this] { poke(); });
}

bool LuaUniverse::lockUntil(std::chrono::steady_clock::time_point deadline) {
  return lock_.lockUntil(deadline, [this] { poke(); });
}

void LuaUniverse::unlock() {
  lock_.unlock();
}

void LuaUniverse::switchTo(lua_State* L) {
  std::lock_guard guard(pokeMutex_);
  running_ = L;
  if (L != nullptr) installHookIfNeeded(L);
}

void LuaUniverse::poke() {
  std::lock_guard guard(pokeMutex_);
  // A pending stop gets a count of 1 so that it acts at the next instruction; otherwise the holder
  // runs kHandOverInstructions more first.
  const int count = stopRequested() ? 1 : kHandOverInstructions;
  if (running_ != nullptr) lua_sethook(running_, &LuaUniverse::countHook, LUA_MASKCOUNT, count);
}

bool LuaUniverse::installHookIfNeeded(lua_State* L) {
  // A stop that has already been applied needs no more hooking, but a halt keeps hooking so that
  // the shutdown error is raised again.
  const bool stopping = (stopRequested() && !runCleared_) || haltedHere();
  if (!stopping && !lock_.hasWaiters()) return false;
  lua_sethook(L, &LuaUniverse::countHook, LUA_MASKCOUNT, stopping ? 1 : kHandOverInstructions);
  return true;
}

int LuaUniverse::runThread(lua_State* thread, int arguments, int results) {
  switchTo(thread);
  const int status = lua_pcall(thread, arguments, results, 0);
  switchTo(state_);
  return status;
}

void LuaUniverse::countHook(lua_State* L, lua_Debug*) {
  LuaUniverse* self = of(L);
  if (self == nullptr) return;
  if (self->lock_.hasWaiters()) {
    // Reported as not running before handing over, so a waiter's poke cannot reach L while another
    // thread holds the lock; L is reported again once the lock is retaken.
    self->switchTo(nullptr);
    self->lock_.handOver([self] { self->poke(); });
    self->switchTo(L);
  }
  self->applyPendingStop(L);
  bool halted = false;
  {
    std::lock_guard guard(self->pokeMutex_);
    halted = self->haltedHere();
    if (halted) {
      // Fire again right after a pcall in the script has caught the error.
      lua_sethook(L, &LuaUniverse::countHook, LUA_MASKCOUNT, 2);
    } else if (!self->installHookIfNeeded(L)) {
      lua_sethook(L, nullptr, 0, 0);
    }
  }
  if (halted) {
    lua_pushstring(L, kShutdownMessage);
    // lua_error does not return; the message unwinds to the nearest pcall.
    lua_error(L);
  }
}

// Calls the original function (upvalue 1) with the caller's arguments while
// the universe knows that `coroutine` runs; errors pass through.
int LuaUniverse::callWhileRunning(lua_State* L, lua_State* coroutine) {
  LuaUniverse* self = of(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  // The original function is placed under the arguments, so the pcall passes every argument and
  // returns all of its results while the coroutine is reported as running.
  lua_insert(L, 1);
  if (self != nullptr) self->switchTo(coroutine);
  const int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
  if (self != nullptr) self->switchTo(L);
  // An error from the original function is raised again in L, after L has been reported as running
  // again.
  if (status != 0) return lua_error(L);
  return lua_gettop(L);
}

// coroutine.resume(co, ...).
int LuaUniverse::trackedResume(lua_State* L) {
  lua_State* coroutine = lua_tothread(L, 1);
  luaL_argcheck(L, coroutine != nullptr, 1, "coroutine expected");
  return callWhileRunning(L, coroutine);
}

// The function made by coroutine.wrap: upvalue 1 is the original wrapper,
// upvalue 2 its coroutine.
int LuaUniverse::trackedWrapCall(lua_State* L) {
  return callWhileRunning(L, lua_tothread(L, lua_upvalueindex(2)));
}

// coroutine.wrap(f): the original wrapper (made by upvalue 1) together with
// its coroutine, which is the wrapper's first upvalue.
int LuaUniverse::trackedWrap(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  // A function without an upvalue, or whose first upvalue is not a thread, is returned as it is.
  if (lua_getupvalue(L, -1, 1) == nullptr) return 1;
  if (!lua_isthread(L, -1)) {
    lua_pop(L, 1);  // not the wrapper Lua makes: leave it as it is
    return 1;
  }
  // The wrapper and its coroutine become upvalues 1 and 2 of the tracked call, in stack order.
  lua_pushcclosure(L, &LuaUniverse::trackedWrapCall, 2);
  return 1;
}

void LuaUniverse::openStandardLibraries(lua_State* L) {
  luaL_openlibs(L);
  lua_getglobal(L, "coroutine");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  // Each original function is captured as upvalue 1 of its replacement before the field is
  // overwritten.
  lua_getfield(L, -1, "resume");
  lua_pushcclosure(L, &LuaUniverse::trackedResume, 1);
  lua_setfield(L, -2, "resume");
  lua_getfield(L, -1, "wrap");
  lua_pushcclosure(L, &LuaUniverse::trackedWrap, 1);
  lua_setfield(L, -2, "wrap");
  lua_pop(L, 1);
}

void LuaUniverse::enterScriptThread() {
  tlsScriptUniverse = this;
}

void LuaUniverse::leaveScriptThread() {
  // Cleared only while it still names this universe, so leaving does not erase another universe's
  // mark on the same thread.
  if (tlsScriptUniverse == this) tlsScriptUniverse = nullptr;
}

bool LuaUniverse::onScriptThread() const {
  return tlsScriptUniverse == this;
}

bool LuaUniverse::inCallbackHere() const {
  return tlsCallbackUniverse == this;
}

bool LuaUniverse::haltedHere() const {
  return haltRequested() && (onScriptThread() || inCallbackHere());
}

CallbackScope::CallbackScope(const LuaUniverse& universe) : previous_(tlsCallbackUniverse) {
  tlsCallbackUniverse = &universe;
}

CallbackScope::~CallbackScope() {
  tlsCallbackUniverse = previous_;
}

void LuaUniverse::requestStop() {
  stopRequested_.store(true, std::memory_order_release);
  signalSleepers();
}

void LuaUniverse::requestHalt() {
  stopRequested_.store(true, std::memory_order_release);
  haltRequested_.store(true, std::memory_order_release);
  signalSleepers();
}

void LuaUniverse::signalSleepers() {
  poke();
  stopSignals_.signal();
  appMutex_.wakeUp();
}

bool LuaUniverse::waitForStopSignal(std::chrono::steady_clock::time_point deadline, std::uint32_t seen) {
  return stopSignals_.waitUntil(seen, deadline);
}

bool LuaUniverse::applyPendingStop(lua_State* L) {
  if (runCleared_ || !stopRequested()) return false;
  // Set before p_data is touched, so the stop is applied only once even if a push below raises a
  // memory error.
  runCleared_ = true;
  lua_pushliteral(L, "p_data");
  lua_rawget(L, LUA_GLOBALSINDEX);
  if (lua_istable(L, -1)) {
    lua_pushliteral(L, "run");
    lua_pushboolean(L, 0);
    lua_rawset(L, -3);
  }
  lua_pop(L, 1);
  return true;
}

UnlockedScope::UnlockedScope(lua_State* L) : L_(L), universe_(LuaUniverse::of(L)) {
  if (universe_ == nullptr) return;
  // running_ is cleared before unlocking, so a waiter's poke cannot reach L while another thread
  // runs in the state.
  universe_->switchTo(nullptr);
  universe_->unlock();
}

UnlockedScope::~UnlockedScope() {
  if (universe_ == nullptr) return;
  universe_->lock();
  // The hook carries pending requests out at the next instruction.
  universe_->switchTo(L_);
}

}  // namespace qrl
