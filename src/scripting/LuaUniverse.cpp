#include "scripting/LuaUniverse.h"

#include <cstdio>
#include <cstdlib>

#include "logging/Logger.h"

namespace qrl {
namespace {

thread_local const LuaUniverse* tlsScriptUniverse = nullptr;

}  // namespace

LuaUniverse::LuaUniverse() {
  state_ = lua_newstate(&LuaUniverse::allocate, this);
  if (state_ == nullptr) return;
  lua_atpanic(state_, &LuaUniverse::panic);
  // Threads made later inherit the hook from the state they are made in.
  lua_sethook(state_, &LuaUniverse::countHook, LUA_MASKCOUNT, kHookInterval);
}

LuaUniverse::~LuaUniverse() {
  if (state_ == nullptr) return;
  // __gc metamethods still run inside lua_close; the close request keeps a
  // runaway one from holding the destructor up.
  requestClose();
  std::lock_guard guard(lock_);
  lua_close(state_);
}

void* LuaUniverse::allocate(void*, void* block, std::size_t, std::size_t newSize) {
  if (newSize == 0) {
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, newSize);
}

LuaUniverse* LuaUniverse::of(lua_State* L) {
  void* self = nullptr;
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
      std::snprintf(text, sizeof text, LUA_NUMBER_FMT, lua_tonumber(L, -1));
      return text;
    }
    default: return std::string("(error object is a ") + lua_typename(L, lua_type(L, -1)) + " value)";
  }
}

void LuaUniverse::countHook(lua_State* L, lua_Debug*) {
  LuaUniverse* self = of(L);
  if (self == nullptr) return;
  if (self->lock_.hasWaiters()) self->lock_.handOver();
  self->applyPendingStop(L);
  if (self->haltedHere()) {
    // Fire again right after a pcall in the script has caught the error.
    lua_sethook(L, &LuaUniverse::countHook, LUA_MASKCOUNT, 2);
    lua_pushstring(L, kShutdownMessage);
    lua_error(L);
  }
  if (lua_gethookcount(L) != kHookInterval) lua_sethook(L, &LuaUniverse::countHook, LUA_MASKCOUNT, kHookInterval);
}

void LuaUniverse::enterScriptThread() {
  tlsScriptUniverse = this;
}

void LuaUniverse::leaveScriptThread() {
  if (tlsScriptUniverse == this) tlsScriptUniverse = nullptr;
}

bool LuaUniverse::onScriptThread() const {
  return tlsScriptUniverse == this;
}

bool LuaUniverse::haltedHere() const {
  if (closeRequested_.load(std::memory_order_acquire)) return true;
  return haltRequested_.load(std::memory_order_acquire) && onScriptThread();
}

bool LuaUniverse::pendingForCaller() const {
  return (stopRequested() && !runCleared_) || haltedHere();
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

void LuaUniverse::requestClose() {
  stopRequested_.store(true, std::memory_order_release);
  closeRequested_.store(true, std::memory_order_release);
  signalSleepers();
}

void LuaUniverse::signalSleepers() {
  {
    std::lock_guard guard(signalMutex_);
    ++signalGeneration_;
  }
  signalled_.notify_all();
  appMutex_.wakeUp();
}

bool LuaUniverse::waitForStopSignal(std::chrono::milliseconds timeout) {
  std::unique_lock guard(signalMutex_);
  const std::uint64_t generation = signalGeneration_;
  return signalled_.wait_for(guard, timeout, [&] { return signalGeneration_ != generation; });
}

void LuaUniverse::applyPendingStop(lua_State* L) {
  if (runCleared_ || !stopRequested()) return;
  runCleared_ = true;
  lua_pushliteral(L, "p_data");
  lua_rawget(L, LUA_GLOBALSINDEX);
  if (lua_istable(L, -1)) {
    lua_pushliteral(L, "run");
    lua_pushboolean(L, 0);
    lua_rawset(L, -3);
  }
  lua_pop(L, 1);
}

UnlockedScope::UnlockedScope(lua_State* L) : L_(L), universe_(LuaUniverse::of(L)) {
  if (universe_ != nullptr) universe_->lock_.unlock();
}

UnlockedScope::~UnlockedScope() {
  if (universe_ == nullptr) return;
  universe_->lock_.lock();
  // The hook carries the pending request out at the next instruction.
  if (universe_->pendingForCaller()) lua_sethook(L_, &LuaUniverse::countHook, LUA_MASKCOUNT, 1);
}

}  // namespace qrl
