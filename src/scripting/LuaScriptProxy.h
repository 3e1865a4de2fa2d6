// luaScriptProxy: a script run in its own Lua universe on its own thread.
//
// The state gets Lua's standard libraries, the modules its ModuleOpener
// registers (the host's modules, which the start-up hands to the registry)
// and the search paths, then the sandbox text, then the script file is
// loaded into the script's Lua thread and p_data is filled. execute() runs
// the chunk with the universe's lock held; other threads take the same lock
// for property access and callbacks, which run in new Lua threads of the
// same state (see LuaUniverse.h for how the lock is shared and how stops
// reach the script).
#pragma once

#include <lua.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "lua/LuaUniverse.h"
#include "platform/Event.h"
#include "scripting/CallbackThreads.h"
#include "scripting/ScriptProxy.h"
#include "scripting/ScriptProxyMonitor.h"

namespace qrl {

class ScriptRegistry;

// Registers the modules of a new script state (after Lua's standard
// libraries); may raise Lua errors (it runs in protected mode).
using ModuleOpener = void (*)(lua_State* L);

class luaScriptProxy : public ScriptProxy {
 public:
  // Stack of a script thread: room for Lua's deepest C recursion (200
  // nested calls through string.gsub, 8 KiB of buffer each, need about
  // 1.9 MiB) with some to spare. Only the pages a script touches become
  // resident.
  static constexpr std::size_t kStackSize = 3 * 1024 * 1024;

  // Without `openModules` the script gets Lua's standard libraries alone.
  // `registry` (none: nullptr) is the one the script's modules call, which
  // must outlive the proxy.
  explicit luaScriptProxy(ModuleOpener openModules = nullptr, ScriptRegistry* registry = nullptr);
  ~luaScriptProxy() override;

  int initialize(const std::string& name, const std::string& file, const KeyedTextList& persisted,
                 const KeyedTextList& global, const std::string& libraryPath, const std::string& clibPath,
                 const std::string& sandbox) override;
  int runScript(int maxRunTime) override;
  void requestStop() override;
  void halt() override;
  bool waitStopped(TimePoint deadline) override;
  bool completeStop(TimePoint graceEnd, TimePoint deadline) override;

  int setProperties(const KeyedTextList& properties) override;
  std::string getProperty(const std::string& name) override;
  int getProperties(KeyedTextList& out, TimePoint deadline = TimePoint::max()) override;
  bool runsOnCallingThread() const override { return universe_ && universe_->onScriptThread(); }
  std::string getStatus() override;
  std::string getResult() override;
  std::optional<std::string> getFailure() override;

  int executeScriptRequest(const std::string& callback, HeaderMap& headers, const std::string& method,
                           const std::vector<std::string>& segments, const KeyedTextList& query,
                           const KeyedTextList& post, std::string& body) override;

 protected:
  void execute() override;
  void cleanup() override;

 private:
  // Adds a line of the host's about this script to the script's own log.
  void note(int level, const char* origin, const std::string& message);
  // The callbacks running at the moment, which a stop waits for.
  struct CallbacksInFlight {
    std::mutex lock;
    std::condition_variable ended;
    int count = 0;  // guarded by lock
  };
  class CallbackCount;  // counts one callback while it exists

  int openState(const std::string& libraryPath, const std::string& clibPath, const std::string& sandbox);
  int loadFile(const std::string& file);
  int initializeProps(const KeyedTextList& persisted, const KeyedTextList& global);
  void runChunk();
  enum class PData { kRead, kNotATable, kBusy };
  // Runs body(L) in protected mode with p_data on top of the stack; body is
  // not run when p_data is no table or the lock was not taken by `deadline`.
  template <typename Body>
  PData withPData(Body&& body, TimePoint deadline = TimePoint::max());
  void setStatus(const char* status);

  const ModuleOpener openModules_;
  ScriptRegistry* const registry_;
  std::unique_ptr<LuaUniverse> universe_;
  lua_State* scriptThread_ = nullptr;  // anchored in the registry of the state
  KeyedTextList persistedKeys_;        // guarded by the universe's lock
  CallbackThreads callbackThreads_;    // guarded by the universe's lock
  CallbacksInFlight callbacks_;
  std::atomic<bool> initialized_{false};

  std::mutex textLock_;
  std::string status_ = "Uninitialized";  // guarded by textLock_
  std::string result_;                    // guarded by textLock_
  std::optional<std::string> failure_;    // guarded by textLock_

  Event ended_;  // set once the chunk has returned or failed
  std::unique_ptr<luaScriptProxyMonitor> monitor_;  // used by the script's thread only
};

}  // namespace qrl
