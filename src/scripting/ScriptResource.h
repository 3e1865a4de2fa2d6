// ScriptResource: the registry of scripts.
//
// It reads the script settings from the configuration, starts every script
// the configuration lists, and offers the operations through which the
// REST handlers and the script modules add, update, remove, restart, query
// and drive scripts. Every operation returns an HTTP-style code (200, 202,
// 400, 404, 409, 500) and, where it has one, a message; none throws. The
// start-up makes one registry and puts the HTTP server in front of it; the
// scripts it starts reach it through their universe.
//
// Scripts added with a file name are persisted: they are listed in the
// configuration ("script." + name) with their properties (group name + ".")
// and start again with the host. Scripts added with content only are not:
// their content goes to a temporary file, and they run either to the end
// while addScript waits (when their "max_run_time" property, default 25 s,
// is below the auto-delete threshold) or in the background under a
// run-time monitor (addScript answers 202 at once).
//
// A persisted script with the property "restart" = "on-failure" is started
// again (file and persisted properties as they are then) when it ends with
// an error, one with "always" whenever it ends; the first restart comes 1 s
// after the end, each further one waits twice as long as the one before, up
// to 60 s, and a run of 60 s or more starts that count afresh. A restart
// that is refused (the file no longer loads) is tried again in the same way.
//
// With the setting "script_watch" = "true", a persisted script whose file in
// the script directory is written (closed after writing, or moved there) is
// restarted with its persisted properties, as restartScript() would; a file
// that does not compile is not loaded: the script goes on running, and the
// error is logged and shown as the script's failure until a later change
// loads.
//
// A script's own changes to its persisted properties are saved every
// "persist_interval" seconds (default 30; 0: only at the stop), changes
// made through the registry (REST, other scripts) at once.
//
// An update or restart checks everything, and loads the new file, before
// the old script goes: a refused one leaves the script running. Removing a
// script stops it and its callbacks in flight (their callers get 503 when
// the script has to be halted); a script stuck in a call into native code
// cannot be stopped, and its removal fails (500) and keeps it.
//
// Script names must be usable as one file-name part and file names must
// stay inside the script directory (400 otherwise). A script whose file or
// content does not compile is refused with 400 and Lua's message, its file
// named relative to the script directory. Function dumps given as
// properties by callers are dropped: binary chunks are only read from the
// host's own persisted data.
//
// Thread safety: every operation may be called from any thread. The lists
// are guarded by one lock that is never held while a script runs or stops.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/ConfigEngine.h"
#include "platform/DirectoryWatch.h"
#include "platform/KeyedTextList.h"
#include "platform/PeriodicTask.h"
#include "scripting/LuaScriptProxy.h"
#include "scripting/ScriptHistory.h"
#include "scripting/ScriptProxy.h"
#include "scripting/ScriptRegistry.h"

namespace qrl {

// Where the requests that reach the scripts' callbacks come from (the HTTP
// server), as the registry's stop ends it.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  // Takes no new requests.
  virtual void stopTakingRequests() = 0;
  // Waits up to `limit` for the requests in progress to end; returns the
  // number of connections still open.
  virtual int endRequests(std::chrono::milliseconds limit) = 0;
};

class ScriptResource : public ScriptRegistry {
 public:
  // Every script's state gets the modules `openModules` registers (none:
  // Lua's standard libraries alone).
  explicit ScriptResource(ModuleOpener openModules = nullptr);
  ~ScriptResource() override;
  ScriptResource(const ScriptResource&) = delete;
  ScriptResource& operator=(const ScriptResource&) = delete;

  // Reads the settings, settles the script directory and starts the
  // configured scripts. `sandbox` (empty for none) is run in every new
  // script state. 0, or -1 on failure.
  int initialize(ConfigEngine* cfg, const std::string& sandbox);

  int addScript(const std::string& name, const std::string& file, const KeyedTextList& properties, std::string& message,
                const std::string& content) override;
  int updateScript(const std::string& name, const std::string& file, const KeyedTextList& properties,
                   std::string& message, const std::string& content) override;
  int restartScript(const std::string& name, const std::string& file, const KeyedTextList& properties,
                    std::string& message) override;
  int removeScript(const std::string& name, std::string& message, bool deleteFile) override;
  int cleanupFinishedScripts(std::string& message) override;

  int getScriptList(KeyedTextList& out) override;
  int getScriptStatus(const std::string& name, std::string& out) override;
  int getScriptResult(const std::string& name, std::string& out) override;
  int describeScript(const std::string& name, ScriptSummary& out) override;
  int getScriptFilename(const std::string& name, std::string& out, bool fullPath) override;
  std::shared_ptr<const ScriptLog> scriptLog(const std::string& name) override;
  int getScriptProperties(const std::string& name, KeyedTextList& out, std::string& message) override;
  int getScriptProperty(const std::string& name, const std::string& property, std::string& out) override;
  int setScriptProperties(const std::string& name, const KeyedTextList& properties, std::string& message) override;

  int registerScriptCallback(const std::string& scriptName, const std::string& path,
                             const std::string& callback) override;
  int executeScriptRequest(const std::string& scriptName, const std::string& method, HeaderMap& headers,
                           const std::vector<std::string>& segments, const KeyedTextList& query,
                           const KeyedTextList& post, std::string& body) override;
  std::vector<ScriptMetrics> scriptMetrics() override;
  bool stopping() const override { return stopping_.load(std::memory_order_acquire); }

  // Collects the persisted scripts' properties into the configuration,
  // which writes its file once for each script whose properties changed. A
  // script whose lock stays taken for a second is left for the next round.
  // The periodic save calls it.
  void savePersistedProperties();

  // Stops the periodic save, `requests` (when given) and every script, then
  // collects the persisted scripts' properties into the configuration;
  // returns within 8 s. Scripts get p_data.run false and 5 s of grace, then
  // they and their callbacks are halted. True when everything has ended;
  // false when a script (or a callback) is stuck in a call into native
  // code, or a connection is still open: such threads may still use the
  // registry, which must then not be destroyed (the process should end
  // without it).
  bool stop(RequestSource* requests = nullptr);

  const std::string& scriptDirectory() const { return scriptDirectory_; }

 private:
  static constexpr std::chrono::milliseconds kSuperviseInterval{200};
  using ProxyPtr = std::shared_ptr<ScriptProxy>;
  using ProxyList = std::map<std::string, ProxyPtr>;
  enum class PropertySource { kConfiguration, kCaller };

  bool checkInitialized(const char* operation);
  ProxyPtr findScript(const std::string& name);
  // The script `name` for `operation`, or 500 (not initialized) or 404 with
  // `text` saying so.
  int lookUp(const char* operation, const std::string& name, ProxyPtr& proxy, std::string& text);
  // `settings` are the configuration's settings for the script's p_data
  // when the caller has read them already (nullptr: they are read here).
  int addScriptFrom(PropertySource source, const std::string& name, const std::string& file,
                    const KeyedTextList& properties, std::string& message, const std::string& content,
                    const KeyedTextList* settings = nullptr);
  // 200, or 400 with `message` for a name or file that cannot be used.
  int checkNewScript(const std::string& name, const std::string& file, const std::string& content,
                     std::string& message) const;
  // Where a persisted script's file is read from.
  std::string persistedScriptPath(const std::string& file) const;
  // A proxy initialized for the script at `path`, with `settings` in its
  // p_data; nullptr (with `message` and `code`: 400 for a file that does not
  // compile, else 500) when the file cannot be loaded.
  ProxyPtr prepareScript(const std::string& name, const std::string& path, const KeyedTextList& properties,
                         const KeyedTextList& settings, std::shared_ptr<ScriptHistory> history, std::string& message,
                         int& code);
  // The history of `name`, made when missing; the caller holds registryLock_.
  const std::shared_ptr<ScriptHistory>& historyOf(const std::string& name);
  // Drops the history of `name` unless a script of that name is listed; the
  // caller holds registryLock_.
  void forgetUnlisted(const std::string& name);
  // removeScript() without forgetting the script's history (for a restart).
  int removeListed(const std::string& name, std::string& message, bool deleteFile);
  // "<file>:<line>: <message>" with the file relative to the script directory.
  std::string locatedMessage(const ScriptError& error) const;
  // Whether `content` compiles as a Lua chunk; `error` says why not, naming
  // the chunk `file`.
  static bool compiles(const std::string& content, const std::string& file, std::string& error);
  // Lists and starts a persisted script and writes it to the configuration;
  // the caller holds registryLock_.
  int startPersistedScript(const std::string& name, const std::string& file, const ProxyPtr& proxy,
                           const KeyedTextList& properties, std::string& message);
  // With `onlyWhileListed`, a script removed meanwhile is not started
  // again (404): restarts of the host's own choosing never undo a removal.
  int replaceScript(const char* operation, const std::string& name, const std::string& file,
                    const KeyedTextList& properties, std::string& message, const std::string& content,
                    bool onlyWhileListed = false);
  int runContentScript(const std::string& name, const ProxyPtr& proxy, const std::string& path,
                       const KeyedTextList& properties, std::string& message);
  void discardContentScript(const std::string& name, const ProxyPtr& proxy);
  // Lets go of a removed proxy; one removed by its own script is kept until
  // its thread has ended (see reapRetired()).
  void release(ProxyPtr proxy);
  // Deletes the retired proxies whose threads have ended (all of them, after
  // waiting, with `wait`).
  void reapRetired(bool wait);
  std::string scriptPath(const std::string& file) const;
  // `path` from the script directory on, when it lies below it.
  std::string shortPath(const std::string& path) const;
  void persistProperties(const std::string& name, const KeyedTextList& properties);
  // persistProperties() while `proxy` is still the script listed as `name`,
  // so that a removed script's properties are not written back.
  void persistIfListed(const std::string& name, const ProxyPtr& proxy, const KeyedTextList& properties);
  // The lock held while a script's properties are read or set together with
  // their write into the configuration, so that an older value never
  // overwrites a newer one in the file. One per script: a script that keeps
  // its own Lua lock never holds up another script's properties.
  std::shared_ptr<std::timed_mutex> persistLockOf(const std::string& name);
  void startPeriodicSave();
  // Restarts the scripts whose restart policy asks for it once their
  // back-off has passed; the supervisor runs it every kSuperviseInterval.
  void superviseScripts();
  // Starts `name` again with its file and persisted properties; false when
  // that was refused.
  bool restartByPolicy(const std::string& name);
  void startWatch();
  // Reloads the persisted scripts whose files in the script directory are
  // among `names`.
  void reloadChangedFiles(const std::vector<std::string>& names);
  void reloadScript(const std::string& name, const std::string& path);
  // The restart policy property of a script started with `properties`;
  // the caller holds registryLock_.
  void applyRestartPolicy(const std::string& name, const KeyedTextList& properties);
  void startConfiguredScripts();

  const ModuleOpener openModules_;
  ConfigEngine* cfg_ = nullptr;
  std::string sandbox_;
  std::atomic<bool> initialized_{false};
  std::string scriptDirectory_ = "scripts";
  std::mutex registryLock_;
  ProxyList scripts_;              // guarded by registryLock_
  ProxyList nonPersistedScripts_;  // guarded by registryLock_
  KeyedTextList callbacks_;        // guarded by registryLock_
  std::vector<ProxyPtr> retired_;  // guarded by registryLock_
  std::map<std::string, std::shared_ptr<ScriptHistory>> histories_;  // guarded by registryLock_
  // Every script given a restart policy, and perhaps names since removed or
  // set back to none (superviseScripts() drops them): the supervisor visits
  // only these, so that thousands of scripts without one cost it nothing.
  std::set<std::string> restartable_;  // guarded by registryLock_
  // Taken before registryLock_.
  std::map<std::string, std::shared_ptr<std::timed_mutex>> persistLocks_;  // guarded by registryLock_
  std::unique_ptr<PeriodicTask> periodicSave_;
  std::unique_ptr<PeriodicTask> supervisor_;
  std::unique_ptr<DirectoryWatch> watch_;
  std::atomic<bool> stopping_{false};
};

}  // namespace qrl
