/*
 * Runs one Lua script on a thread of its own inside a LuaUniverse, and serves property reads and
 * writes and request callbacks from other threads while it runs. initialize() builds a new
 * universe in a fixed order: openState() opens the libraries, runs the sandbox and makes the
 * script's thread, loadFile() compiles the file onto that thread, and initializeProps() builds the
 * global p_data table. runScript() starts the thread, whose execute() runs the chunk through
 * runChunk() and sets ended_. Every touch of Lua happens under the universe's lock, and status_,
 * result_ and failure_ are read and written under textLock_. Stopping escalates from requestStop()
 * to halt(), and waitStopped() waits for both the thread and every counted callback.
 */
#include "scripting/LuaScriptProxy.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "logging/Logger.h"
#include "lua/LuaSupport.h"
#include "platform/Text.h"
#include "scripting/PropertyText.h"

namespace qrl {
namespace {

constexpr const char* kNotInitialized = "luaScriptProxy is not initialized";

// Used only to tag log lines with the kernel's thread id.
int threadId() {
  return static_cast<int>(gettid());
}

// One "name = value" line per property; secrets are masked.
std::string propertyDump(const KeyedTextList& properties) {
  std::string dump;
  for (const auto& [name, value] : properties) dump += name + " = " + maskSecret(name, value) + "\n";
  return dump;
}

// One entry per input pair, in the same order, so callers can index their errors and loaded or
// stored flags by the same position.
std::vector<PreparedProperty> prepare(const KeyedTextList& properties) {
  std::vector<PreparedProperty> prepared;
  prepared.reserve(properties.size());
  for (const auto& [name, value] : properties) prepared.emplace_back(name, value);
  return prepared;
}

// The path segments after "scripts" and the script's name, from index 1.
void pushSegmentArray(lua_State* L, const std::vector<std::string>& segments) {
  // The first two segments are skipped. For example, {"scripts","s","a","b"} gives
  // {[1]="a",[2]="b"}, and two or fewer segments give an empty table.
  const int count = segments.size() > 2 ? static_cast<int>(segments.size() - 2) : 0;
  lua_createtable(L, count, 0);
  for (int i = 0; i < count; ++i) {
    lua::pushText(L, segments[static_cast<std::size_t>(i) + 2]);
    lua_rawseti(L, -2, i + 1);
  }
}

// A callback's status code; one that fits no int is a server error.
int statusCodeFrom(lua_Number number) {
  // NaN and infinities are rejected by isfinite; INT_MIN and INT_MAX themselves give 500 as well.
  // Other values truncate toward zero, so 404.7 becomes 404.
  if (!std::isfinite(number) || number <= INT_MIN || number >= INT_MAX) return 500;
  return static_cast<int>(number);
}

// What a callback answered.
struct CallbackOutcome {
  // Keeps 500 unless the first returned value is a number.
  int code = 500;
  int status = 0;  // Lua status of the call
  bool notFunction = false;
  std::string body;
};

// Reads the callback's return values, at `base` and above on L: a number
// first is the status code, a table second the response headers, and every
// string or number is text for the body (with "," before each one from the
// fourth value on).
void readCallbackResults(lua_State* L, int base, int count, CallbackOutcome& outcome, HeaderMap& headers) {
  for (int i = 0; i < count; ++i) {
    const int index = base + i;
    if (i == 0 && lua_type(L, index) == LUA_TNUMBER) {
      outcome.code = statusCodeFrom(lua_tonumber(L, index));
      if (outcome.code != 200) outcome.body.clear();
      continue;
    }
    // Only the second value is read as headers; a table anywhere else is skipped, and a non-table
    // second value counts as body text. For example, return 200, {}, "x", "y" gives the body
    // "x,y", and return 200, "a", "b", "c" gives "ab,c".
    if (i == 1 && lua_istable(L, index)) {
      lua_pushnil(L);
      while (lua_next(L, index) != 0) {
        if (lua::isText(L, -2) && lua::isText(L, -1)) {
          lua_pushvalue(L, -2);  // converting the key itself would disturb lua_next
          std::size_t keyLength = 0;
          std::size_t valueLength = 0;
          // The copy of the key is at -1 and the value at -2; converting a number value in place
          // does no harm, because lua_next only needs the key.
          const char* key = lua_tolstring(L, -1, &keyLength);
          const char* value = lua_tolstring(L, -2, &valueLength);
          headers.set({key, keyLength}, {value, valueLength});
          // Pops the key copy; the pop after the if/else pops the value, leaving the original key
          // for the next lua_next.
          lua_pop(L, 1);
        } else {
          logMsg(kWarn, "luaScriptProxy::executeScriptRequest", "Found non-string or number in headers");
        }
        lua_pop(L, 1);
      }
      continue;
    }
    // Booleans, nil, functions and tables past the second position add nothing to the body.
    if (!lua::isText(L, index)) continue;
    if (i >= 3) outcome.body += ',';
    std::size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    outcome.body.append(text, length);
  }
}

}  // namespace

// Counts one callback in flight for its whole lifetime. The notify when the count falls to zero is
// what wakes waitStopped() waiting on callbacks_.ended.
class luaScriptProxy::CallbackCount {
 public:
  explicit CallbackCount(CallbacksInFlight& callbacks) : callbacks_(callbacks) {
    std::lock_guard guard(callbacks_.lock);
    ++callbacks_.count;
  }
  ~CallbackCount() {
    std::lock_guard guard(callbacks_.lock);
    if (--callbacks_.count == 0) callbacks_.ended.notify_all();
  }
  CallbackCount(const CallbackCount&) = delete;
  CallbackCount& operator=(const CallbackCount&) = delete;

 private:
  CallbacksInFlight& callbacks_;
};

template <typename Body>
luaScriptProxy::PData luaScriptProxy::withPData(Body&& body, TimePoint deadline) {
  if (deadline == TimePoint::max()) {
    universe_->lock();
  } else if (!universe_->lockUntil(deadline)) {
    return PData::kBusy;
  }
  // The lock is already held from the branch above; the guard only makes sure every later return
  // unlocks it.
  std::lock_guard guard(*universe_, std::adopt_lock);
  bool isTable = true;
  std::string error;
  universe_->protectedCall(
      [&](lua_State* L) {
        lua::pushGlobal(L, "p_data");
        if (lua_istable(L, -1)) {
          body(L);
        } else {
          isTable = false;
        }
      },
      error);
  return isTable ? PData::kRead : PData::kNotATable;
}

luaScriptProxy::luaScriptProxy(ModuleOpener openModules, ScriptRegistry* registry)
    : ScriptProxy(kStackSize), openModules_(openModules), registry_(registry) {
  logMsg(kDebug, "luaScriptProxy", "Constructor Called");
}

// The thread is joined before universe_ is dropped, because execute() uses the universe until it
// returns.
luaScriptProxy::~luaScriptProxy() {
  logMsg(kDebug, "~luaScriptProxy", "Destructor Called");
  if (isStarted() && !ended_.isSet()) stopScript();
  join();
  initialized_ = false;
  setStatus("Uninitialized");
  universe_.reset();
}

void luaScriptProxy::note(int level, const char* origin, const std::string& message) {
  // Goes to the script's own history log, and only when one is attached; logMsg is separate from
  // it.
  if (history_) history_->log->append(level, origin, message);
}

int luaScriptProxy::initialize(const std::string& name, const std::string& file, const KeyedTextList& persisted,
                               const KeyedTextList& global, const std::string& libraryPath,
                               const std::string& clibPath, const std::string& sandbox) {
  constexpr const char* kOrigin = "luaScriptProxy::initialize";
  // Every persisted name starts out marked "-1". initializeProps() later replaces the mark with
  // the trimmed source of each function it loads, and getProperties() returns only names present
  // in persistedKeys_.
  for (const auto& entry : persisted) persistedKeys_[entry.first] = "-1";
  logMsg(kDebug, kOrigin, "Name = %s\nFile = %s\nLibraryPath = %s\nInitData Ptr = %lu\n\nPersisted Props:\n%s\nGlobalProps:\n%s",
         name.c_str(), file.c_str(), libraryPath.c_str(),
         sandbox.empty() ? 0UL : static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(sandbox.c_str())),
         propertyDump(persisted).c_str(), propertyDump(global).c_str());
  {
    // Cleared under textLock_ because the getters read these fields from other threads.
    std::lock_guard guard(textLock_);
    result_.clear();
    failure_.reset();
  }
  name_ = name;
  file_ = file;
  libraryPath_ = libraryPath;

  // Each call builds a new universe. On any failure below, initialized_ stays false, so the other
  // entry points refuse to work.
  universe_ = std::make_unique<LuaUniverse>(registry_);
  if (history_) universe_->setScriptLog(history_->log);
  if (!universe_->valid()) {
    logMsg(kError, kOrigin, "Could not allocate a new parent Lua State.");
    return -1;
  }
  // The universe lock is held through all of setup. openState() must come before loadFile(), which
  // moves the chunk onto the thread that openState() makes.
  std::lock_guard guard(*universe_);
  if (openState(libraryPath, clibPath, sandbox) != 0 || loadFile(file) != 0) return -1;
  if (initializeProps(persisted, global) != 0) return -1;
  setStatus("Ready");
  initialized_ = true;
  return 0;
}

// Libraries, modules and search paths, the sandbox, the script's thread.
int luaScriptProxy::openState(const std::string& libraryPath, const std::string& clibPath,
                              const std::string& sandbox) {
  constexpr const char* kOrigin = "luaScriptProxy::initialize";
  std::string error;
  const int opened = universe_->protectedCall(
      [&](lua_State* L) {
        // The standard libraries must be open before `package` is read. The pushes below turn
        // package.path into libraryPath;oldpath, so with "/lib/?.lua" and "./?.lua" the result is
        // "/lib/?.lua;./?.lua" and the new path is searched first; cpath is built the same way.
        LuaUniverse::openStandardLibraries(L);
        if (openModules_ != nullptr) openModules_(L);
        lua_getglobal(L, "package");
        lua::pushText(L, libraryPath);
        lua_pushliteral(L, ";");
        lua_getfield(L, -3, "path");
        lua_concat(L, 3);
        lua_setfield(L, -2, "path");
        lua::pushText(L, clibPath);
        lua_pushliteral(L, ";");
        lua_getfield(L, -3, "cpath");
        lua_concat(L, 3);
        lua_setfield(L, -2, "cpath");
        lua_pop(L, 1);
      },
      error);
  if (opened != 0) {
    logMsg(kError, kOrigin, "Could not set up the Lua State. Error: %s", error.c_str());
    return -1;
  }
  // The sandbox source runs in the parent state after the libraries and before the script file is
  // compiled. Its return values are dropped, and a compile error is raised again so that
  // protectedCall reports its message.
  if (!sandbox.empty()) {
    const int status = universe_->protectedCall(
        [&](lua_State* L) {
          if (luaL_loadstring(L, sandbox.c_str()) != 0) lua_error(L);
          lua_call(L, 0, LUA_MULTRET);
          lua_settop(L, 0);
        },
        error);
    if (status != 0) {
      logMsg(kError, kOrigin, "Error setting up sandbox. Error: %s", error.c_str());
      return -1;
    }
  }
  const int created = universe_->protectedCall(
      [&](lua_State* L) {
        // luaL_ref pops the new thread and anchors it in the registry, so it is not collected. Its
        // reference is not kept, so it stays anchored for the life of the state.
        scriptThread_ = lua_newthread(L);
        luaL_ref(L, LUA_REGISTRYINDEX);
      },
      error);
  if (created != 0) {
    logMsg(kError, kOrigin, "Could not allocate a new Lua State.");
    return -1;
  }
  return 0;
}

// Compiles the file in the parent state and moves the chunk onto the
// script's thread, where execute() runs it.
int luaScriptProxy::loadFile(const std::string& file) {
  // luaL_loadfile reports its own errors as a status without raising, so they are kept apart from
  // errors raised inside protectedCall.
  int loadStatus = 0;
  std::string message;
  std::string error;
  const int status = universe_->protectedCall(
      [&](lua_State* L) {
        loadStatus = luaL_loadfile(L, file.c_str());
        if (loadStatus == 0) {
          // The compiled chunk leaves the parent stack for the top of scriptThread_, where
          // runChunk() expects to find it.
          lua_xmove(L, scriptThread_, 1);
        } else {
          message = lua_tostring(L, -1);
          lua_pop(L, 1);
        }
      },
      error);
  if (status != 0) message = error;
  if (status == 0 && loadStatus == 0) return 0;
  // Only syntax errors are exposed through getFailure(); a missing file and other load errors are
  // only logged.
  if (loadStatus == LUA_ERRSYNTAX) {
    std::lock_guard guard(textLock_);
    failure_ = message;
  }
  note(kError, "luaScriptProxy::loadFile", "Could not load " + file + ": " + message);
  if (loadStatus == LUA_ERRFILE) {
    logMsg(kError, "luaScriptProxy::loadFile", "File %s not found. msg: %s", file.c_str(), message.c_str());
  } else {
    logMsg(kError, "luaScriptProxy::loadFile", "Error while loading file %s. msg: %s", file.c_str(), message.c_str());
  }
  return -1;
}

int luaScriptProxy::initializeProps(const KeyedTextList& persisted, const KeyedTextList& global) {
  const std::vector<PreparedProperty> prepared = prepare(persisted);
  std::vector<std::string> errors(prepared.size());
  std::vector<char> loaded(prepared.size(), 0);
  std::string error;
  const int status = universe_->protectedCall(
      [&](lua_State* L) {
        // Only a raised error fails here; a persisted value that cannot be converted is logged
        // after the call, and initialization goes on.
        lua_createtable(L, 0, static_cast<int>(persisted.size() + global.size() + 2));
        for (std::size_t i = 0; i < prepared.size(); ++i) {
          lua::pushText(L, prepared[i].name);
          if (pushPropertyValue(L, prepared[i], errors[i])) {
            lua_rawset(L, -3);
            loaded[i] = 1;
          } else {
            lua_pop(L, 1);
          }
        }
        // Global properties are stored as plain strings after the persisted ones, so they win on
        // equal names. "name" and "run" are set last and win over both.
        for (const auto& [name, value] : global) {
          lua::pushText(L, name);
          lua::pushText(L, value);
          lua_rawset(L, -3);
        }
        lua_pushliteral(L, "name");
        lua::pushText(L, name_);
        lua_rawset(L, -3);
        lua_pushliteral(L, "run");
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
        lua_pushliteral(L, "p_data");
        // Moves the key below the table, so rawset on the globals gets key then value.
        lua_insert(L, -2);
        lua_rawset(L, LUA_GLOBALSINDEX);
      },
      error);
  if (status != 0) {
    logMsg(kError, "luaScriptProxy::initializeProps", "Could not build p_data. Error: %s", error.c_str());
    return -1;
  }
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const PreparedProperty& property = prepared[i];
    const bool isFunction =
        property.form == PropertyForm::kFunctionSource || property.form == PropertyForm::kFunctionDump;
    // For loaded functions, the trimmed text replaces the "-1" mark.
    if (loaded[i] && isFunction) persistedKeys_[property.name] = property.trimmed;
    if (loaded[i]) continue;
    if (isFunction) {
      logMsg(kError, "luaScriptProxy::initializeProps", "Error loading function %s into p_data. Error: %s",
             property.name.c_str(), errors[i].c_str());
    } else {
      logMsg(kError, "luaScriptProxy::initializeProps", "Error loading table into p_data. Error: %s",
             errors[i].c_str());
    }
  }
  return 0;
}

int luaScriptProxy::runScript(int maxRunTime) {
  logMsg(kDebug, "luaScriptProxy::runScript", "Starting Script");
  // Set before start(), because execute() reads maxRunTime_ on the new thread.
  maxRunTime_ = maxRunTime;
  if (initialized_) setStatus("Running");
  if (!start()) {
    logMsg(kError, "luaScriptProxy::runScript", "Could not start the thread of script %s", name_.c_str());
    return -1;
  }
  return 0;
}

void luaScriptProxy::execute() {
  constexpr const char* kOrigin = "luaScriptProxy::execute";
  logMsg(kDebug, kOrigin, "Script %s now executing", name_.c_str());
  // Without a successful initialize, signalling and setting ended_ still let waiters see the run
  // as over.
  if (!initialized_) {
    logMsg(kError, kOrigin, "[%d] Error executing script %s, Error = %s", threadId(), name_.c_str(),
           getResult().c_str());
    signal();
    ended_.set();
    return;
  }
  setStatus("Running");
  note(kInfo, kOrigin, "Script started");
  // A run time limit applies only when positive; if the monitor cannot start, the script runs
  // without one.
  if (maxRunTime_ > 0) {
    monitor_ = std::make_unique<luaScriptProxyMonitor>(this, maxRunTime_);
    if (!monitor_->start()) monitor_.reset();
  }
  runChunk();
  setStatus("Finished");
  logMsg(kDebug, kOrigin, "Script %s has stopped executing", name_.c_str());
  // ended_ is set before the monitor is signalled and joined, and the monitor is reset only after
  // join() has returned.
  ended_.set();
  if (monitor_) {
    monitor_->signal();
    monitor_->join();
    monitor_.reset();
  }
}

void luaScriptProxy::runChunk() {
  constexpr const char* kOrigin = "luaScriptProxy::execute";
  int callStatus = 0;
  std::string text;
  std::string failure;
  std::string error;
  // Marks this thread as the script's, so onScriptThread() can tell when a stop call comes from
  // the script itself.
  universe_->enterScriptThread();
  {
    std::lock_guard guard(*universe_);
    // A stop that came before the chunk starts is seen by its first look at p_data.run.
    const int status = universe_->protectedCall(
        [&](lua_State* L) {
          universe_->applyPendingStop(L);
          lua_State* script = scriptThread_;
          // The results replace the chunk from index base upward, so count is their number. Two
          // results give top 2 and count 2; none give top 0 and count 0.
          const int base = lua_gettop(script);  // the chunk is on top
          callStatus = universe_->runThread(script, 0, LUA_MULTRET);
          const int count = lua_gettop(script) - base + 1;
          // Makes room on the parent stack before the results are moved there.
          if (!lua_checkstack(L, count + LUA_MINSTACK)) luaL_error(L, "too many results");
          lua_xmove(script, L, count);
          if (callStatus != 0) {
            if (const char* message = lua_tostring(L, -1)) failure = message;
            text = "Error: " + failure;
            return;
          }
          // The values are listed from the last one back.
          for (int i = 0; i < count; ++i) {
            if (i > 0) text += ',';
            std::size_t length = 0;
            // A nil or table result gives no text but keeps its comma: return 1, nil gives ",1".
            if (const char* value = lua_tolstring(L, -1 - i, &length)) text.append(value, length);
          }
        },
        error);
    if (status != 0) {
      callStatus = status;
      failure = error;
      text = "Error: " + error;
    }
    // Drops every level of appMutex the script left held, before the universe lock is given up.
    universe_->appMutex().releaseDownTo(0);
  }
  universe_->leaveScriptThread();
  {
    std::lock_guard guard(textLock_);
    result_ = text;
    // failure_ is replaced only on error, so a successful run leaves it as initialize() cleared
    // it.
    if (callStatus != 0) failure_ = std::move(failure);
  }
  note(callStatus == 0 ? kInfo : kError, kOrigin,
       callStatus == 0 ? "Script ended. Result = " + text : "Script failed: " + text);
  if (callStatus == 0) {
    logMsg(kDebug, kOrigin, "Script %s has ended. Result = %s", name_.c_str(), text.c_str());
  } else {
    logMsg(kError, kOrigin, "[%d] Error executing script %s, Error = %s", threadId(), name_.c_str(), text.c_str());
  }
}

void luaScriptProxy::cleanup() {
  logMsg(kDebug, "luaScriptProxy::cleanup", "Script %s is cleaning up", name_.c_str());
  if (!isSignaled()) signal();
}

// A soft stop, passed to the universe only while the thread has started and not yet ended.
void luaScriptProxy::requestStop() {
  if (!initialized_) {
    logMsg(kError, "luaScriptProxy::stopScript", kNotInitialized);
    return;
  }
  logMsg(kDebug, "luaScriptProxy::stopScript", "Stopping Script %s", name_.c_str());
  if (!isStarted() || ended_.isSet()) return;
  note(kInfo, "luaScriptProxy::stopScript", "Stop requested");
  universe_->requestStop();
}

// The stronger stop: a halted universe also makes new callbacks answer 503 without running.
void luaScriptProxy::halt() {
  if (!initialized_) return;
  universe_->requestHalt();
  signal();
  logMsg(kDebug, "luaScriptProxy::stopScript", "Script %s has been signaled", name_.c_str());
}

bool luaScriptProxy::waitStopped(TimePoint deadline) {
  if (!initialized_) return true;
  // The script's own thread would be waiting for itself.
  if (universe_->onScriptThread()) return false;
  const bool threadEnded = !isStarted() || ended_.wait(millisecondsUntil(deadline));
  bool stopped = threadEnded;
  if (threadEnded) {
    // A callback that stops its own script does not wait for itself.
    const int own = universe_->inCallbackHere() ? 1 : 0;
    std::unique_lock guard(callbacks_.lock);
    stopped = callbacks_.ended.wait_until(guard, deadline, [&] { return callbacks_.count <= own; });
  }
  // Hanging native code is reported only once a halt was requested, since a soft stop may simply
  // still be under way.
  if (!stopped && universe_->haltRequested()) {
    logMsg(kError, "luaScriptProxy::stopScript",
           "Script %s did not stop: %s in a call into native code that has not returned", name_.c_str(),
           threadEnded ? "a callback of it is" : "it is");
  }
  return stopped;
}

// Two phases: a polite wait until graceEnd, then halt() and a wait until deadline. It also counts
// as stopped when the thread has ended, even if callbacks are still running.
bool luaScriptProxy::completeStop(TimePoint graceEnd, TimePoint deadline) {
  if (!initialized_) return true;
  if (universe_->onScriptThread()) {
    // The script stops itself: it cannot wait for its own end.
    universe_->requestHalt();
    return false;
  }
  if (waitStopped(graceEnd)) return true;
  halt();
  return waitStopped(deadline) || ended_.isSet();
}

std::string luaScriptProxy::getStatus() {
  std::lock_guard guard(textLock_);
  logMsg(kDebug, "luaScriptProxy::getStatus", "Script %s status = %s", name_.c_str(), status_.c_str());
  return status_;
}

std::string luaScriptProxy::getResult() {
  std::lock_guard guard(textLock_);
  logMsg(kDebug, "luaScriptProxy::getResult", "Script %s result = %s", name_.c_str(), result_.c_str());
  return result_;
}

std::optional<std::string> luaScriptProxy::getFailure() {
  std::lock_guard guard(textLock_);
  return failure_;
}

void luaScriptProxy::setStatus(const char* status) {
  std::lock_guard guard(textLock_);
  status_ = status;
}

std::string luaScriptProxy::getProperty(const std::string& name) {
  constexpr const char* kOrigin = "luaScriptProxy::getProperty";
  if (!initialized_) {
    logMsg(kError, kOrigin, kNotInitialized);
    return {};
  }
  logMsg(kDebug, kOrigin, "Getting Property %s", name.c_str());
  std::string value;
  // Runs with withPData's default deadline. A nil entry is skipped, so a missing name and an empty
  // value both give "".
  withPData([&](lua_State* L) {
    lua::pushText(L, name);
    lua_rawget(L, -2);
    if (!lua_isnil(L, -1) && !appendValueText(L, -1, name, persistedKeys_, value)) {
      logMsg(kWarn, kOrigin, "Found non-string, table, or number in p_data");
    }
  });
  if (value.empty()) logMsg(kWarn, kOrigin, "Property %s not found", name.c_str());
  return value;
}

int luaScriptProxy::getProperties(KeyedTextList& out, TimePoint deadline) {
  constexpr const char* kOrigin = "luaScriptProxy::getProperties";
  if (!initialized_) {
    logMsg(kError, kOrigin, kNotInitialized);
    return -1;
  }
  logMsg(kDebug, kOrigin, "Script %s getting properties", name_.c_str());
  // Results gather in `found` and are merged into `out` only on success, so `out` is left
  // untouched on failure. Entries already in `out` that are not found stay as they were.
  KeyedTextList found;
  std::string key;
  std::string value;
  const auto readAll = [&](lua_State* L) {
    lua_pushnil(L);
    // The table sits at -2 once the first nil key is pushed.
    while (lua_next(L, -2) != 0) {
      key.clear();
      value.clear();
      if (lua::isText(L, -2)) {
        lua_pushvalue(L, -2);
        std::size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        key.assign(text, length);
        lua_pop(L, 1);
      }
      // A key that is not text, or converts to "", is only logged. Of the rest, only names known
      // to persistedKeys_ and with non-empty text are returned.
      if (key.empty() || !appendValueText(L, -1, key, persistedKeys_, value)) {
        logMsg(kInfo, kOrigin, "Found non-string, number, function, or table in p_data.  Property %s", key.c_str());
      } else {
        logMsg(kDebug, kOrigin, "Got property %s from script %s", key.c_str(), name_.c_str());
        if (!value.empty() && persistedKeys_.contains(key)) found[key] = value;
      }
      lua_pop(L, 1);
    }
  };
  const PData read = withPData(readAll, deadline);
  if (read == PData::kBusy) {
    logMsg(kError, kOrigin, "Could not read the properties of script %s: its state stayed busy", name_.c_str());
    return -1;
  }
  if (read == PData::kNotATable) {
    logMsg(kError, kOrigin, "p_data not a table");
    return -1;
  }
  logMsg(kDebug, kOrigin, "Retrieved Properties:\n%s", propertyDump(found).c_str());
  for (auto& [name, text] : found) out[name] = std::move(text);
  return 0;
}

int luaScriptProxy::setProperties(const KeyedTextList& properties) {
  constexpr const char* kOrigin = "luaScriptProxy::setProperties";
  if (!initialized_) {
    logMsg(kError, kOrigin, kNotInitialized);
    return -1;
  }
  const std::vector<PreparedProperty> prepared = prepare(properties);
  std::vector<std::string> errors(prepared.size());
  std::vector<char> stored(prepared.size(), 0);
  const PData read = withPData([&](lua_State* L) {
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      // Binary chunks are only read from the host's own persisted data: one
      // from outside could break out of any sandbox.
      if (prepared[i].form == PropertyForm::kFunctionDump) {
        errors[i] = "function dumps are not accepted here";
        continue;
      }
      lua::pushText(L, prepared[i].name);
      if (!pushPropertyValue(L, prepared[i], errors[i])) {
        lua_pop(L, 1);
        continue;
      }
      lua_rawset(L, -3);
      stored[i] = 1;
      const bool isFunction = prepared[i].form == PropertyForm::kFunctionSource;
      // Every stored name becomes persisted: functions keep their trimmed source, other values are
      // marked "-1".
      persistedKeys_[prepared[i].name] = isFunction ? prepared[i].trimmed : "-1";
    }
  });
  // A busy lock also lands here. Properties that failed individually are only logged, and the call
  // still returns 0.
  if (read != PData::kRead) {
    logMsg(kError, kOrigin, "p_data not a table");
    return -1;
  }
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (stored[i]) continue;
    if (prepared[i].form == PropertyForm::kTable) {
      logMsg(kError, kOrigin, "Error loading table into p_data. Error: %s", errors[i].c_str());
    } else {
      logMsg(kError, kOrigin, "Error loading function into p_data. Error: %s", errors[i].c_str());
    }
  }
  logMsg(kDebug, kOrigin, "Setting Properties:\n%s", propertyDump(properties).c_str());
  return 0;
}

int luaScriptProxy::executeScriptRequest(const std::string& callback, HeaderMap& headers, const std::string& method,
                                         const std::vector<std::string>& segments, const KeyedTextList& query,
                                         const KeyedTextList& post, std::string& body) {
  constexpr const char* kOrigin = "luaScriptProxy::executeScriptRequest";
  body.clear();
  if (!initialized_) {
    body = kNotInitialized;
    return 500;
  }
  if (callback.empty()) {
    logMsg(kError, kOrigin, "No callback specifed");
    body = "No callback specifed";
    return 500;
  }
  // Counted before the halt check and the lock, so waitStopped() sees this callback for its whole
  // duration.
  const CallbackCount counted(callbacks_);
  CallbackOutcome outcome;
  std::string error;
  // Levels of appMutex already held by the calling thread; only what the callback adds on top of
  // them is released afterwards.
  const int heldBefore = universe_->appMutex().heldLevels();
  int status = 0;
  bool called = false;  // the callback ran (to its end or to an error)
  if (!universe_->haltRequested()) {
    std::lock_guard guard(*universe_);
    const CallbackScope scope(*universe_);
    CallbackThreads::Lease lease;
    status = callbackThreads_.acquire(*universe_, lease, error);
    // The lease's stack is empty and its globals are the script's, so lua_getglobal finds the
    // script's function and the results start at index 1.
    if (status == 0) {
      status = universe_->protectedCall(
          lease.thread,
          [&](lua_State* L) {
            lua_getglobal(L, callback.c_str());
            if (!lua_isfunction(L, -1)) {
              outcome.notFunction = true;
              return;
            }
            lua::pushText(L, method);
            pushSegmentArray(L, segments);
            lua::pushTextTable(L, headers);
            lua::pushTextTable(L, query);
            lua::pushTextTable(L, post);
            // lua_pcall catches the callback's own errors into outcome.status, while
            // protectedCall's status covers errors raised around it, such as in building the
            // arguments.
            outcome.status = lua_pcall(L, 5, LUA_MULTRET, 0);
            called = true;
            const int count = lua_gettop(L);
            // Leaves room for the pushes readCallbackResults makes while walking the header table.
            if (!lua_checkstack(L, LUA_MINSTACK)) luaL_error(L, "too many results");
            if (outcome.status != 0) {
              outcome.body = "Error: ";
              if (const char* message = lua_tostring(L, -1)) outcome.body += message;
              return;
            }
            readCallbackResults(L, 1, count, outcome, headers);
          },
          error);
      // The thread goes back whatever the call's outcome, once the protected call has returned.
      callbackThreads_.release(*universe_, lease);
    }
  }
  universe_->appMutex().releaseDownTo(heldBefore);
  // Once a halt was requested, a callback that was skipped or did not finish answers 503, ahead of
  // any other error.
  if (universe_->haltRequested() && (!called || status != 0 || outcome.status != 0)) {
    logMsg(kWarn, kOrigin, "Callback %s of script %s did not run to its end: the script has been stopped",
           callback.c_str(), name_.c_str());
    body = "Service Unavailable - script " + name_ + " has been stopped";
    return 503;
  }
  if (outcome.notFunction) {
    logMsg(kError, kOrigin, "Could not get callback function on stack");
    body = "Call back not a function";
    return 500;
  }
  if (status != 0 || outcome.status != 0) {
    body = status != 0 ? "Error: " + error : outcome.body;
    note(kError, kOrigin, "Callback " + callback + " failed: " + body);
    logMsg(kError, kOrigin, "[%d] Error executing script %s, Error = %s", threadId(), name_.c_str(), body.c_str());
    std::printf("luaScriptProxy::executeScriptRequest: [%d] Error executing script %s, Error = %s\n", threadId(),
                name_.c_str(), body.c_str());
    return 500;
  }
  body = std::move(outcome.body);
  logMsg(kDebug, kOrigin, "Executed %s request on %s", method.c_str(), callback.c_str());
  // The first returned number, or 500 when the callback returned no number first.
  return outcome.code;
}

}  // namespace qrl
