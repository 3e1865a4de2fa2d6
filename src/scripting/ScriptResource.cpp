/*
 * Implements the script registry: persisted scripts (started from a file, listed under "script."
 * in the configuration) live in scripts_, content scripts in nonPersistedScripts_, each a
 * luaScriptProxy guarded by registryLock_. initialize must run first; it starts the configured
 * scripts, a periodic save of persisted properties, the supervision task and optionally a file
 * watch. Adding validates, writes any content, prepares a proxy, then lists and starts it, while
 * update and restart prepare the replacement before the old script goes. Per-name timed mutexes
 * order property reads against their save, and histories_ keeps restarts, logs and timings for a
 * name across replacements.
 */
#include "scripting/ScriptResource.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "files/AtomicFile.h"
#include "files/Directory.h"
#include "logging/Logger.h"
#include "lua/LuaValueText.h"
#include "platform/PathPrefix.h"
#include "platform/Text.h"
#include "scripting/LuaScriptProxy.h"
#include "scripting/ScriptNames.h"

namespace qrl {
namespace {

constexpr const char* kNotInitializedMessage = "Server Error - ScriptResource not initalized";
constexpr const char* kInitializeFailedMessage = "Internal Server Error - failed initalizing ScriptProxy";
// Run time, in ms, of a content script without a max_run_time property.
constexpr int kDefaultContentRunTime = 25000;
// Content scripts whose run time reaches this many ms run in the background under their monitor.
constexpr int kDefaultAutoDeleteThreshold = 30000;
// How long removal and reaping wait for a stopped script to finish.
constexpr std::chrono::milliseconds kRemoveWait{15000};
constexpr std::chrono::seconds kDefaultPersistInterval{30};
// The shutdown's time line, from the start of stop(): the scripts' grace
// (ScriptProxy::kStopGrace), then the time halted code has to end, then the
// time requests that run no script code have to end, then the time to take
// each script's lock for its properties.
constexpr std::chrono::milliseconds kShutdownHaltEnd{6500};
// Cap on the wait for open requests; it never runs past kShutdownSaveEnd.
constexpr std::chrono::milliseconds kShutdownRequestsWait{1000};
// Deadline, from the start of stop(), for taking each script's lock and reading its properties.
constexpr std::chrono::milliseconds kShutdownSaveEnd{7500};
// How long a periodic save waits for one script's lock before it leaves
// that script for the next round.
constexpr std::chrono::milliseconds kPeriodicSaveWait{1000};

// Seconds in `text` as milliseconds; `fallback` when it is no whole number.
int secondsToMillis(std::string_view text, int fallback) {
  text = trimControl(text);
  int seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Example: "30" gives 30000; " 5 " is trimmed to 5000; "5s", "" or a number too large for int
  // give `fallback`.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return fallback;
  // Whole numbers that fit an int but overflow once multiplied, such as 3000000, give INT32_MAX;
  // negatives give 0.
  if (seconds > INT32_MAX / 1000) return INT32_MAX;
  if (seconds < 0) return 0;
  return seconds * 1000;
}

// The "persist_interval" setting; 0 turns the periodic save off.
std::chrono::seconds persistInterval(ConfigEngine& cfg) {
  const std::string text = cfg.getItem("persist_interval");
  const std::string_view digits = trimControl(text);
  // An empty or missing setting means the 30 s default; only a present but malformed one is warned
  // about.
  if (digits.empty()) return kDefaultPersistInterval;
  std::uint32_t seconds = 0;
  // Parsed unsigned, so "-1" fails and falls back to the default while "0" is accepted.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (error == std::errc() && end == digits.data() + digits.size()) return std::chrono::seconds(seconds);
  logMsg(kWarn, "ScriptResource::initialize", "Ignoring persist_interval %s; it must be a whole number of seconds.",
         text.c_str());
  return kDefaultPersistInterval;
}

// Properties from callers without function dumps (see the header).
KeyedTextList withoutFunctionDumps(const KeyedTextList& properties, const char* origin) {
  KeyedTextList accepted;
  for (const auto& [name, value] : properties) {
    // Dropped values are logged by name; every other property is copied unchanged.
    if (isFunctionDumpText(value)) {
      logMsg(kError, origin, "Ignoring property %s: function dumps are only read from persisted data", name.c_str());
      continue;
    }
    accepted.emplace(name, value);
  }
  return accepted;
}

bool writeTemporaryFile(const std::string& path, const std::string& content, std::string& error) {
  // Each step runs only while the stream is still good, so the first failure skips the rest and
  // its errno text is handed back in `error`.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (file) file.close();
  if (!file) error = std::strerror(errno);
  return static_cast<bool>(file);
}

// The settings every script gets in p_data: all but the secrets, except
// rap_password, which the edge-server module reads from there. A secret in
// p_data would be one aes_decrypt away from any script.
KeyedTextList settingsForScripts(ConfigEngine& cfg) {
  KeyedTextList settings;
  cfg.getFilteredConfigData(settings, "_GLOBAL_");
  // Every key isSecretKey reports is removed except rap_password.
  std::erase_if(settings,
                [](const auto& setting) { return isSecretKey(setting.first) && setting.first != "rap_password"; });
  return settings;
}

bool isRegularFile(const std::string& path) {
  // The error_code overload makes a missing or unreadable path yield false instead of throwing.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

// Compiles `content` in a throwaway Lua state without running it; no module is opened and the
// state is closed on both outcomes.
bool ScriptResource::compiles(const std::string& content, const std::string& file, std::string& error) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) {
    error = "not enough memory";
    return false;
  }
  // A chunk name starting with "=" is used by Lua as is, so messages name the file without
  // quoting.
  const std::string chunkName = "=" + file;
  const bool compiled = luaL_loadbuffer(L, content.data(), content.size(), chunkName.c_str()) == 0;
  // On failure Lua leaves the message on top of the stack.
  if (!compiled) error = lua_tostring(L, -1);
  lua_close(L);
  return compiled;
}

// Every proxy this registry makes is given `openModules_`.
ScriptResource::ScriptResource(ModuleOpener openModules) : openModules_(openModules) {}

ScriptResource::~ScriptResource() {
  logMsg(kDebug, "ScriptResource::~ScriptResource", "Shutting down\n");
  // stop() runs even when initialize never did; it then skips saving properties.
  stop();
}

bool ScriptResource::checkInitialized(const char* operation) {
  if (initialized_) return true;
  // The log origin is "ScriptResource::" followed by the operation's name.
  logMsg(kError, (std::string("ScriptResource::") + operation).c_str(), "ScriptResource not initialized");
  return false;
}

// Returns -1 on a second call or a null configuration, otherwise 0, even when the directory or a
// background task could not be created.
int ScriptResource::initialize(ConfigEngine* cfg, const std::string& sandbox) {
  constexpr const char* kOrigin = "ScriptResource::initialize";
  if (initialized_) {
    logMsg(kError, kOrigin, "Already initialized");
    return -1;
  }
  if (cfg == nullptr) {
    logMsg(kError, kOrigin, "Null CfgEngine pointer");
    return -1;
  }
  cfg_ = cfg;
  sandbox_ = sandbox;
  for (const char* key : {"loglevel", "log_level"}) {
    const std::string level = cfg_->getItem(key);
    if (!level.empty()) cfg_->setItem(key, level, false);
  }

  std::string directory = cfg_->getItem("script_directory");
  if (directory.empty()) directory = "scripts";
  // Example: "scripts" with the current directory "/srv" becomes "/srv/scripts" before
  // normalizing.
  if (isRelative(directory)) directory = joinPath(currentDirectory(), directory);
  scriptDirectory_ = fixPath(std::filesystem::path(directory).lexically_normal().string(), true);
  std::error_code error;
  std::filesystem::create_directories(scriptDirectory_, error);
  // A failure is only logged; initialization continues and later file writes will report their own
  // errors.
  if (error) {
    logMsg(kError, kOrigin, "Could not create the script directory %s: %s", scriptDirectory_.c_str(),
           error.message().c_str());
  }

  // Set before the configured scripts start, because addScriptFrom refuses to work while it is
  // false.
  initialized_ = true;
  startConfiguredScripts();
  startPeriodicSave();
  supervisor_ = std::make_unique<PeriodicTask>(kSuperviseInterval, [this] { superviseScripts(); });
  if (!supervisor_->start()) logMsg(kError, kOrigin, "Could not start the supervision of scripts");
  // Compared case-insensitively, so "TRUE" also turns the watch on.
  if (toLower(cfg_->getItem("script_watch")) == "true") startWatch();
  return 0;
}

void ScriptResource::startPeriodicSave() {
  const std::chrono::seconds interval = persistInterval(*cfg_);
  logMsg(kDebug, "ScriptResource::initialize", "Saving persisted properties every %lld seconds",
         static_cast<long long>(interval.count()));
  // Zero leaves periodicSave_ null; stop() then has nothing to drop.
  if (interval.count() == 0) return;
  periodicSave_ = std::make_unique<PeriodicTask>(interval, [this] { savePersistedProperties(); });
  if (!periodicSave_->start()) {
    logMsg(kError, "ScriptResource::initialize", "Could not start the periodic save of persisted properties");
  }
}

void ScriptResource::startConfiguredScripts() {
  KeyedTextList configured;
  // Each entry maps a script's name to its file; the script's properties are the entries under its
  // name plus ".".
  cfg_->getFilteredConfigData(configured, "script.");
  // Read once: reading them goes over the whole configuration, every
  // script's entries included.
  const KeyedTextList settings = settingsForScripts(*cfg_);
  for (const auto& [name, file] : configured) {
    KeyedTextList properties;
    cfg_->getFilteredConfigData(properties, name + ".");
    std::string message;
    // Configuration properties keep function dumps, unlike a caller's; empty content runs the file
    // that already exists.
    const int code = addScriptFrom(PropertySource::kConfiguration, name, file, properties, message, "", &settings);
    // A failed script is logged and the rest still start.
    if (code != 200) logMsg(kWarn, "ScriptResource::initialize", "Error adding script");
  }
}

// 500 when not initialized, 404 with "Not Found", otherwise 200 with `proxy` set.
int ScriptResource::lookUp(const char* operation, const std::string& name, ProxyPtr& proxy, std::string& text) {
  if (!checkInitialized(operation)) {
    text = kNotInitializedMessage;
    return 500;
  }
  proxy = findScript(name);
  if (proxy) return 200;
  text = "Not Found";
  return 404;
}

ScriptResource::ProxyPtr ScriptResource::findScript(const std::string& name) {
  {
    std::lock_guard guard(registryLock_);
    // Persisted scripts are searched first; adding refuses a name already used by either list.
    for (const ProxyList* list : {&scripts_, &nonPersistedScripts_}) {
      const auto entry = list->find(name);
      if (entry != list->end()) return entry->second;
    }
  }
  // Logged after the registry lock is released.
  logMsg(kWarn, "ScriptResource::findScript", "Script %s not found", name.c_str());
  return nullptr;
}

std::string ScriptResource::scriptPath(const std::string& file) const {
  return joinPath(scriptDirectory_, fixPath(file, false));
}

void ScriptResource::persistProperties(const std::string& name, const KeyedTextList& properties) {
  cfg_->setItems(name + ".", properties, true);
}

// The name must still map to this very proxy, so a removed or replaced script cannot write its
// properties over its successor's entries.
void ScriptResource::persistIfListed(const std::string& name, const ProxyPtr& proxy, const KeyedTextList& properties) {
  std::lock_guard guard(registryLock_);
  const auto entry = scripts_.find(name);
  if (entry != scripts_.end() && entry->second == proxy) persistProperties(name, properties);
}

std::shared_ptr<std::timed_mutex> ScriptResource::persistLockOf(const std::string& name) {
  std::lock_guard guard(registryLock_);
  // One lock per name, made on first use; the shared_ptr keeps it alive for a holder after
  // savePersistedProperties erases the entry.
  std::shared_ptr<std::timed_mutex>& lock = persistLocks_[name];
  if (!lock) lock = std::make_shared<std::timed_mutex>();
  return lock;
}

void ScriptResource::savePersistedProperties() {
  ProxyList persisted;
  {
    std::lock_guard guard(registryLock_);
    // Works on a copy so the registry lock is not held while scripts are asked for their
    // properties.
    persisted = scripts_;
    // Locks of names no longer listed in either list are pruned here.
    std::erase_if(persistLocks_, [this](const auto& entry) {
      return !scripts_.contains(entry.first) && !nonPersistedScripts_.contains(entry.first);
    });
  }
  for (const auto& [name, proxy] : persisted) {
    // Ends the round once stop() has begun, leaving the final save to it.
    if (stopping_.load(std::memory_order_acquire)) return;
    const std::shared_ptr<std::timed_mutex> lock = persistLockOf(name);
    std::lock_guard persisting(*lock);
    // A script stuck in a long native call keeps its lock: it is saved at
    // a later round, and the others are not held up.
    KeyedTextList properties;
    // The deadline bounds only the wait on the script; a non-zero result skips the script for this
    // round.
    if (proxy->getProperties(properties, std::chrono::steady_clock::now() + kPeriodicSaveWait) == 0) {
      persistIfListed(name, proxy, properties);
    }
  }
}

int ScriptResource::addScript(const std::string& name, const std::string& file, const KeyedTextList& properties,
                              std::string& message, const std::string& content) {
  // Properties from a caller lose their function dumps.
  return addScriptFrom(PropertySource::kCaller, name, file, properties, message, content);
}

int ScriptResource::addScriptFrom(PropertySource source, const std::string& name, const std::string& file,
                                  const KeyedTextList& properties, std::string& message, const std::string& content,
                                  const KeyedTextList* settings) {
  constexpr const char* kOrigin = "ScriptResource::addScript";
  if (!checkInitialized("addScript")) {
    message = kNotInitializedMessage;
    return 500;
  }
  if (const int code = checkNewScript(name, file, content, message); code != 200) return code;
  const KeyedTextList accepted =
      source == PropertySource::kCaller ? withoutFunctionDumps(properties, kOrigin) : properties;
  // Done before the registry lock is taken, since reaping takes that lock and may wait on scripts.
  reapRetired(false);

  // Held through the conflict check, the write, the preparation and, for a persisted script, its
  // start, so two adds of one name cannot both pass the check.
  std::unique_lock guard(registryLock_);
  if (scripts_.contains(name) || nonPersistedScripts_.contains(name)) {
    logMsg(kWarn, kOrigin, "Script %s already exists", name.c_str());
    message = "Conflict - script " + name + " already exists";
    return 409;
  }
  const bool persisted = !file.empty();
  // A content script runs from "Script_" + name + ".tmp" in the script directory; for "demo" that
  // is Script_demo.tmp.
  std::string path = scriptPath(persisted ? file : "Script_" + name + ".tmp");
  // A file with no content runs the file already on disk.
  if (!content.empty()) {
    std::string error;
    // A persisted script's file is replaced whole; a content script's file
    // only lives while it runs and needs no trip to the disk.
    const bool written =
        persisted ? replaceFileContent(path, content, error) : writeTemporaryFile(path, content, error);
    if (!written) {
      logMsg(kError, kOrigin, "Error writing to file %s. Error: %s", path.c_str(), error.c_str());
      message = "Internal Server Error - failed writing to file: " + error;
      return 500;
    }
  }
  // The content was written to the script directory, but the script runs from persistedScriptPath,
  // which prefers a file of the same name under the configuration's path.
  if (persisted) path = persistedScriptPath(file);
  int code = 200;
  std::optional<KeyedTextList> settingsReadHere;
  // Read here only when the caller passed none; the optional keeps them alive for this call.
  if (settings == nullptr) settings = &settingsReadHere.emplace(settingsForScripts(*cfg_));
  const ProxyPtr proxy = prepareScript(name, path, accepted, *settings, historyOf(name), message, code);
  if (!proxy) {
    // Only the temporary file of a content script is removed; a persisted script's file stays.
    if (!persisted) removeFile(path);
    // Drops the history historyOf just made for a name that never got listed.
    forgetUnlisted(name);
    return code;
  }
  // Returns with the registry lock still held through the start; it is released on return.
  if (persisted) return startPersistedScript(name, file, proxy, accepted, message);
  nonPersistedScripts_.emplace(name, proxy);
  // Released before running, since a foreground content script is waited for up to its whole run
  // time.
  guard.unlock();
  return runContentScript(name, proxy, path, accepted, message);
}

int ScriptResource::checkNewScript(const std::string& name, const std::string& file, const std::string& content,
                                   std::string& message) const {
  constexpr const char* kOrigin = "ScriptResource::addScript";
  // A name is required, and a file, content or both.
  if (name.empty() || (file.empty() && content.empty())) {
    logMsg(kError, kOrigin, "Name and filename cannot be empty");
    message = "Server Error - Empty name or filename";
    return 400;
  }
  if (!isValidScriptName(name)) {
    logMsg(kError, kOrigin, "Invalid script name %s", name.c_str());
    message = "Bad Request - script name " + name + " cannot be used as a file name";
    return 400;
  }
  if (!file.empty() && !staysInsideDirectory(file)) {
    logMsg(kError, kOrigin, "Invalid file name %s", file.c_str());
    message = "Bad Request - file name " + file + " must stay inside the script directory";
    return 400;
  }
  return 200;
}

std::string ScriptResource::persistedScriptPath(const std::string& file) const {
  // Example: file "a.lua" is first looked for as config_file_path/corvantis/scripts/a.lua.
  const std::string alternative =
      joinPath(joinPath(joinPath(cfg_->getItem("config_file_path"), "corvantis"), "scripts"), fixPath(file, false));
  if (isRegularFile(alternative)) return alternative;
  logMsg(kDebug, "ScriptResource::addScript", "File %s does not exist. Using custom script directory",
         alternative.c_str());
  return scriptPath(file);
}

ScriptResource::ProxyPtr ScriptResource::prepareScript(const std::string& name, const std::string& path,
                                                       const KeyedTextList& properties, const KeyedTextList& settings,
                                                       std::shared_ptr<ScriptHistory> history, std::string& message,
                                                       int& code) {
  auto proxy = std::make_shared<luaScriptProxy>(openModules_, this);
  // Attached before initialize, so the proxy records into the name's shared history from its
  // start.
  proxy->setHistory(std::move(history));
  if (proxy->initialize(name, path, properties, settings, cfg_->getItem("script_library_path"),
                        cfg_->getItem("script_clib_path"), sandbox_) != 0) {
    logMsg(kError, "ScriptResource::addScript", "Failed initializing script proxy");
    const std::optional<std::string> failure = proxy->getFailure();
    // A file that does not compile is the caller's to mend: say where.
    message = failure ? locatedMessage(describeLuaError(*failure, path)) : kInitializeFailedMessage;
    code = failure ? 400 : 500;
    return nullptr;
  }
  return proxy;
}

const std::shared_ptr<ScriptHistory>& ScriptResource::historyOf(const std::string& name) {
  // Callers hold registryLock_; the returned reference stays valid while the map entry exists.
  std::shared_ptr<ScriptHistory>& history = histories_[name];
  if (!history) history = std::make_shared<ScriptHistory>();
  return history;
}

void ScriptResource::forgetUnlisted(const std::string& name) {
  // Callers hold registryLock_; a history outlives a script only while its name is listed again.
  if (!scripts_.contains(name) && !nonPersistedScripts_.contains(name)) histories_.erase(name);
}

std::string ScriptResource::locatedMessage(const ScriptError& error) const {
  if (error.file.empty()) return error.message;
  return shortPath(error.file) + ":" + std::to_string(error.line) + ": " + error.message;
}

int ScriptResource::startPersistedScript(const std::string& name, const std::string& file, const ProxyPtr& proxy,
                                         const KeyedTextList& properties, std::string& message) {
  // Listed before it starts and persisted before the caller lets the lock
  // go, so that the script finds itself and its own removal comes after all
  // of this.
  scripts_.emplace(name, proxy);
  // Passes -1 where a background content script passes its run time.
  if (proxy->runScript(-1) != 0) {
    // A failed start is unlisted again and leaves the configuration untouched.
    scripts_.erase(name);
    logMsg(kError, "ScriptResource::addScript", "Failed starting script %s", name.c_str());
    message = "Internal Server Error - failed starting ScriptProxy";
    return 500;
  }
  // The file is written to the configuration only after the start has succeeded.
  cfg_->setItem("script.", name, file, true);
  persistProperties(name, properties);
  applyRestartPolicy(name, properties);
  ScriptHistory& history = *historyOf(name);
  // A fresh start clears any pending restart, stored reload failure and the removing flag a
  // replacement set.
  history.startedAt = std::chrono::steady_clock::now();
  history.nextRestart.reset();
  history.nextRestartUnixMillis.reset();
  history.reloadFailure.reset();
  history.removing = false;
  history.loadedFile = fileStamp(proxy->getFilename());
  const std::string status = proxy->getStatus();
  // Example: a finished script gives "Finished Result = " followed by its result; otherwise just
  // the status.
  message = status == "Finished" ? status + " Result = " + proxy->getResult() : status;
  return 200;
}

// Runs a content script: under its monitor when its run time reaches the
// auto-delete threshold (202), otherwise to its end while the caller waits.
int ScriptResource::runContentScript(const std::string& name, const ProxyPtr& proxy, const std::string& path,
                                     const KeyedTextList& properties, std::string& message) {
  constexpr const char* kOrigin = "ScriptResource::addScript";
  const auto runTimeEntry = properties.find("max_run_time");
  // Example: max_run_time "60" gives 60000 ms, at or above the 30000 ms default threshold, so the
  // script runs in the background; without the property, 25000 ms is waited for here.
  const int runTime = runTimeEntry == properties.end() ? kDefaultContentRunTime
                                                       : secondsToMillis(runTimeEntry->second, kDefaultContentRunTime);
  const int threshold = secondsToMillis(cfg_->getItem("auto_delete_threshold"), kDefaultAutoDeleteThreshold);
  const bool background = runTime >= threshold;
  if (proxy->runScript(background ? runTime : -1) != 0) {
    logMsg(kError, kOrigin, "Failed starting script %s", name.c_str());
    message = "Internal Server Error - failed starting ScriptProxy";
    discardContentScript(name, proxy);
    removeFile(path);
    return 500;
  }
  if (background) {
    message = "Accepted - Script Status: " + proxy->getStatus();
    // Background scripts stay listed until cleanupFinishedScripts removes them.
    return 202;
  }
  const bool finished = proxy->waitFinished(std::chrono::milliseconds(runTime));
  message = finished ? proxy->getResult() : "Script timed out";
  // Stopped even when finished, before it is unlisted and its file removed.
  proxy->stopScript();
  discardContentScript(name, proxy);
  removeFile(path);
  // A timed-out script answers 500 with "Script timed out".
  return finished ? 200 : 500;
}

void ScriptResource::discardContentScript(const std::string& name, const ProxyPtr& proxy) {
  std::lock_guard guard(registryLock_);
  const auto entry = nonPersistedScripts_.find(name);
  // Removes the entry only while it still maps to this proxy, so a newer script of the same name
  // stays.
  if (entry != nonPersistedScripts_.end() && entry->second == proxy) nonPersistedScripts_.erase(entry);
  forgetUnlisted(name);
}

int ScriptResource::updateScript(const std::string& name, const std::string& file, const KeyedTextList& properties,
                                 std::string& message, const std::string& content) {
  return replaceScript("updateScript", name, file, properties, message, content);
}

int ScriptResource::restartScript(const std::string& name, const std::string& file, const KeyedTextList& properties,
                                  std::string& message) {
  return replaceScript("restartScript", name, file, properties, message, "");
}

// Everything is checked, and a new script from a file made ready, before
// the old script goes: a refused change leaves the old script running.
int ScriptResource::replaceScript(const char* operation, const std::string& name, const std::string& file,
                                  const KeyedTextList& properties, std::string& message, const std::string& content,
                                  bool onlyWhileListed) {
  const std::string origin = std::string("ScriptResource::") + operation;
  if (!checkInitialized(operation)) {
    message = kNotInitializedMessage;
    return 500;
  }
  if (const int code = checkNewScript(name, file, content, message); code != 200) return code;
  // New content is compiled in a throwaway state first, so content that fails to compile leaves
  // the old script running.
  if (!content.empty()) {
    std::string error;
    if (!compiles(content, file, error)) {
      logMsg(kError, origin.c_str(), "The new content of script %s does not compile: %s", name.c_str(), error.c_str());
      message = error;
      return 400;
    }
    // The old file goes only when new content replaces it.
    if (const int code = removeListed(name, message, true); code != 200 && code != 404) return code;
    message.clear();
    return addScript(name, file, properties, message, content);
  }
  const KeyedTextList accepted = withoutFunctionDumps(properties, origin.c_str());
  int code = 200;
  std::shared_ptr<ScriptHistory> history;
  {
    std::lock_guard guard(registryLock_);
    // The history is shared with the replacement, so restart counts and the log carry over.
    history = historyOf(name);
  }
  const ProxyPtr proxy =
      prepareScript(name, persistedScriptPath(file), accepted, settingsForScripts(*cfg_), history, message, code);
  if (!proxy) return code;
  // With onlyWhileListed a script that has vanished meanwhile is not created again.
  if (const int removed = removeListed(name, message, false);
      removed != 200 && (removed != 404 || onlyWhileListed)) {
    return removed;
  }
  message.clear();
  std::lock_guard guard(registryLock_);
  // Another add may have taken the name since the removal; the prepared proxy is then dropped and
  // 409 returned.
  if (scripts_.contains(name) || nonPersistedScripts_.contains(name)) {
    logMsg(kWarn, origin.c_str(), "Script %s already exists", name.c_str());
    message = "Conflict - script " + name + " already exists";
    return 409;
  }
  return startPersistedScript(name, file, proxy, accepted, message);
}

int ScriptResource::removeScript(const std::string& name, std::string& message, bool deleteFile) {
  // History is dropped only on success and only when the name is listed nowhere.
  const int code = removeListed(name, message, deleteFile);
  if (code == 200) {
    std::lock_guard guard(registryLock_);
    forgetUnlisted(name);
  }
  return code;
}

int ScriptResource::removeListed(const std::string& name, std::string& message, bool deleteFile) {
  constexpr const char* kOrigin = "ScriptResource::removeScript";
  if (!checkInitialized("removeScript")) {
    message = kNotInitializedMessage;
    return 500;
  }
  ProxyPtr proxy;
  {
    std::lock_guard guard(registryLock_);
    // Only persisted scripts are looked up; content scripts give 404.
    const auto entry = scripts_.find(name);
    if (entry != scripts_.end()) proxy = entry->second;
    // Its end from here on is the caller's doing, no failure to restart.
    if (proxy) historyOf(name)->removing = true;
  }
  if (!proxy) {
    logMsg(kWarn, kOrigin, "Script %s not found", name.c_str());
    message = "Script " + name + " not found";
    return 404;
  }
  const bool stopped = proxy->stopScript();
  // A script that removes itself ends once this call has returned to it.
  if (!proxy->runsOnCallingThread() && !(stopped && proxy->waitFinished(kRemoveWait))) {
    logMsg(kError, kOrigin, "Script %s was not removed: it did not stop", name.c_str());
    message = "Server Error - script " + name + " did not stop";
    return 500;
  }
  {
    std::lock_guard guard(registryLock_);
    const auto entry = scripts_.find(name);
    // The configuration entries go even when the name already maps to a newer proxy.
    if (entry != scripts_.end() && entry->second == proxy) scripts_.erase(entry);
    cfg_->removeItem("script.", name);
    cfg_->removeFilteredItems(name + ".");
  }
  // The file goes only after the script has stopped and been unlisted.
  if (deleteFile) removeFile(proxy->getFilename());
  release(std::move(proxy));
  return 200;
}

void ScriptResource::release(ProxyPtr proxy) {
  // A proxy on its own thread cannot be waited on here; it goes to retired_ for reapRetired,
  // others are simply released.
  if (!proxy->runsOnCallingThread()) return;
  std::lock_guard guard(registryLock_);
  retired_.push_back(std::move(proxy));
}

void ScriptResource::reapRetired(bool wait) {
  std::vector<ProxyPtr> ended;
  {
    std::lock_guard guard(registryLock_);
    for (auto entry = retired_.begin(); entry != retired_.end();) {
      // With `wait` every retired proxy is taken; otherwise only the finished ones.
      if (wait || (*entry)->isFinished()) {
        ended.push_back(std::move(*entry));
        entry = retired_.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  // Waited on after the registry lock is released.
  for (const ProxyPtr& proxy : ended) proxy->waitFinished(kRemoveWait);
}

int ScriptResource::cleanupFinishedScripts(std::string& message) {
  if (!checkInitialized("cleanupFinishedScripts")) {
    message = kNotInitializedMessage;
    return 500;
  }
  std::vector<ProxyPtr> finished;
  {
    std::lock_guard guard(registryLock_);
    for (auto entry = nonPersistedScripts_.begin(); entry != nonPersistedScripts_.end();) {
      // Only content scripts whose status is "Finished"; their history stays when the name is also
      // persisted.
      if (entry->second->getStatus() == "Finished") {
        finished.push_back(entry->second);
        if (!scripts_.contains(entry->first)) histories_.erase(entry->first);
        entry = nonPersistedScripts_.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  for (const ProxyPtr& proxy : finished) {
    // Stopped and their files removed outside the lock; the message counts them, as "Removed 2
    // scripts.".
    proxy->stopScript();
    removeFile(proxy->getFilename());
  }
  message = "Removed " + std::to_string(finished.size()) + " scripts.";
  return 200;
}

int ScriptResource::getScriptList(KeyedTextList& out) {
  if (!checkInitialized("getScriptList")) return 500;
  std::vector<std::pair<std::string, ProxyPtr>> all;
  {
    std::lock_guard guard(registryLock_);
    // Copied under the lock; statuses are read after it is released.
    all.assign(scripts_.begin(), scripts_.end());
    all.insert(all.end(), nonPersistedScripts_.begin(), nonPersistedScripts_.end());
  }
  for (const auto& [name, proxy] : all) out[name] = proxy->getStatus();
  return 200;
}

int ScriptResource::getScriptStatus(const std::string& name, std::string& out) {
  ProxyPtr proxy;
  if (const int code = lookUp("getScriptStatus", name, proxy, out); code != 200) return code;
  out = proxy->getStatus();
  return 200;
}

int ScriptResource::getScriptResult(const std::string& name, std::string& out) {
  ProxyPtr proxy;
  if (const int code = lookUp("getScriptResult", name, proxy, out); code != 200) return code;
  out = proxy->getResult();
  return 200;
}

int ScriptResource::describeScript(const std::string& name, ScriptSummary& out) {
  ProxyPtr proxy;
  std::string text;
  if (const int code = lookUp("describeScript", name, proxy, text); code != 200) return code;
  {
    std::lock_guard guard(registryLock_);
    const auto entry = scripts_.find(name);
    // True only when the persisted list maps the name to this very proxy.
    out.persisted = entry != scripts_.end() && entry->second == proxy;
  }
  out.status = proxy->getStatus();
  out.result = proxy->getResult();
  out.file = shortPath(proxy->getFilename());
  out.failure.reset();
  if (const std::optional<std::string> failure = proxy->getFailure()) {
    out.failure = describeLuaError(*failure, proxy->getFilename());
    out.failure->file = shortPath(out.failure->file);
  }
  std::lock_guard guard(registryLock_);
  if (const auto entry = histories_.find(name); entry != histories_.end()) {
    const ScriptHistory& history = *entry->second;
    out.restarts = history.restarts.load(std::memory_order_relaxed);
    out.nextRestartUnixMillis = history.nextRestartUnixMillis;
    // A refused reload outranks the running proxy's own failure.
    if (history.reloadFailure) out.failure = history.reloadFailure;
  }
  return 200;
}

int ScriptResource::getScriptFilename(const std::string& name, std::string& out, bool fullPath) {
  ProxyPtr proxy;
  if (const int code = lookUp("getScriptFilename", name, proxy, out); code != 200) return code;
  out = fullPath ? proxy->getFilename() : shortPath(proxy->getFilename());
  return 200;
}

std::shared_ptr<const ScriptLog> ScriptResource::scriptLog(const std::string& name) {
  std::lock_guard guard(registryLock_);
  const auto entry = histories_.find(name);
  // nullptr also when a history remains for a name no longer listed.
  if (entry == histories_.end() || (!scripts_.contains(name) && !nonPersistedScripts_.contains(name))) return nullptr;
  return entry->second->log;
}

std::string ScriptResource::shortPath(const std::string& path) const {
  // Returns what follows the script directory's first occurrence; a path outside it is returned
  // unchanged.
  const std::size_t at = path.find(scriptDirectory_);
  return at == std::string::npos ? path : path.substr(at + scriptDirectory_.size());
}

int ScriptResource::getScriptProperties(const std::string& name, KeyedTextList& out, std::string& message) {
  ProxyPtr proxy;
  if (const int code = lookUp("getScriptProperties", name, proxy, message); code != 200) return code;
  // Held across the read and the save, so a periodic save cannot interleave and write older
  // values.
  const std::shared_ptr<std::timed_mutex> lock = persistLockOf(name);
  std::lock_guard persisting(*lock);
  KeyedTextList properties;
  if (proxy->getProperties(properties) != 0) {
    logMsg(kError, "ScriptResource::getScriptProperties", "Error getting properties from ScriptProxy");
    message = "Server Error - Error getting properties from ScriptProxy";
    return 500;
  }
  persistIfListed(name, proxy, properties);
  for (auto& [key, value] : properties) out[key] = std::move(value);
  return 200;
}

int ScriptResource::getScriptProperty(const std::string& name, const std::string& property, std::string& out) {
  ProxyPtr proxy;
  if (const int code = lookUp("getScriptProperty", name, proxy, out); code != 200) return code;
  const std::shared_ptr<std::timed_mutex> lock = persistLockOf(name);
  std::lock_guard persisting(*lock);
  out = proxy->getProperty(property);
  // An empty value is taken as failure and answered with 500.
  if (out.empty()) {
    logMsg(kError, "ScriptResource::getScriptProperty", "Error getting property %s from ScriptProxy %s",
           property.c_str(), name.c_str());
    out = "Server Error - Error getting property" + property + " from ScriptProxy " + name;
    return 500;
  }
  // Only this one property is written to the configuration.
  persistIfListed(name, proxy, {{property, out}});
  return 200;
}

int ScriptResource::setScriptProperties(const std::string& name, const KeyedTextList& properties,
                                        std::string& message) {
  constexpr const char* kOrigin = "ScriptResource::setScriptProperties";
  ProxyPtr proxy;
  if (const int code = lookUp("setScriptProperties", name, proxy, message); code != 200) return code;
  const KeyedTextList accepted = withoutFunctionDumps(properties, kOrigin);
  const std::shared_ptr<std::timed_mutex> lock = persistLockOf(name);
  std::lock_guard persisting(*lock);
  if (proxy->setProperties(accepted) != 0) {
    logMsg(kError, kOrigin, "Error getting properties from ScriptProxy");
    message = "Server Error - Error getting properties from ScriptProxy";
    return 500;
  }
  // Only the accepted properties are written; the others keep their saved values.
  persistIfListed(name, proxy, accepted);
  std::lock_guard guard(registryLock_);
  // The restart policy is applied again only for a persisted script and only when "restart" was
  // among the properties.
  if (scripts_.contains(name) && accepted.find("restart") != accepted.end()) applyRestartPolicy(name, accepted);
  return 200;
}

int ScriptResource::registerScriptCallback(const std::string& scriptName, const std::string& path,
                                           const std::string& callback) {
  constexpr const char* kOrigin = "ScriptResource::registerScriptCallback";
  if (scriptName.empty()) {
    logMsg(kWarn, kOrigin, "Empty name passed in");
    return -1;
  }
  std::string normalized = path;
  // Example: "status" becomes "/status/" and key "/scripts/demo/status/" for script demo; an empty
  // path gives "/scripts/demo/".
  if (normalized.empty() || normalized.front() != '/') normalized.insert(0, "/");
  if (normalized.back() != '/') normalized += '/';
  const std::string key = "/scripts/" + scriptName + normalized;
  std::lock_guard guard(registryLock_);
  const auto [entry, inserted] = callbacks_.try_emplace(key, callback);
  // A second registration replaces the callback, logs a warning and still returns 0.
  if (!inserted) {
    logMsg(kWarn, kOrigin, "Callback %s already exists", key.c_str());
    entry->second = callback;
  }
  logMsg(kDebug, kOrigin, "Registered path %s with callback %s", key.c_str(), callback.c_str());
  return 0;
}

int ScriptResource::executeScriptRequest(const std::string& scriptName, const std::string& method, HeaderMap& headers,
                                         const std::vector<std::string>& segments, const KeyedTextList& query,
                                         const KeyedTextList& post, std::string& body) {
  constexpr const char* kOrigin = "ScriptResource::executeScriptRequest";
  if (!checkInitialized("executeScriptRequest")) {
    body = kNotInitializedMessage;
    return 500;
  }
  // An unknown script is answered with 404 before any callback is looked up.
  const ProxyPtr proxy = findScript(scriptName);
  if (!proxy) {
    body = "Script not found";
    return 404;
  }
  std::string key;
  std::string callback;
  {
    std::lock_guard guard(registryLock_);
    const auto logStep = [&](const std::string& prefix, KeyedTextList::const_iterator entry) {
      logMsg(kTrace, kOrigin, "Checking path %s", prefix.c_str());
      if (entry != callbacks_.end()) {
        logMsg(kDebug, kOrigin, "Found callback %s for path %s", entry->second.c_str(), prefix.c_str());
      }
    };
    const auto found = findDeepestPrefix(callbacks_, segments, key, logStep);
    if (found != callbacks_.end()) callback = found->second;
  }
  // An empty callback name counts as none and is answered with 404.
  if (callback.empty()) {
    logMsg(kWarn, kOrigin, "Path %s not found", key.c_str());
    body = key + " not found";
    return 404;
  }
  const auto started = std::chrono::steady_clock::now();
  const int code = proxy->executeScriptRequest(callback, headers, method, segments, query, post, body);
  // The call is timed whatever its code and recorded in the proxy's history.
  if (const std::shared_ptr<ScriptHistory>& history = proxy->history()) {
    history->callbacks.record(std::chrono::steady_clock::now() - started);
  }
  return code;
}

bool ScriptResource::stop(RequestSource* requests) {
  constexpr const char* kOrigin = "ScriptResource::stop";
  const auto start = std::chrono::steady_clock::now();
  // Set first, so a running periodic save ends its round and leaves saving to this method.
  stopping_.store(true, std::memory_order_release);
  periodicSave_.reset();
  supervisor_.reset();
  watch_.reset();
  ProxyList persisted;
  std::vector<std::pair<std::string, ProxyPtr>> all;
  {
    std::lock_guard guard(registryLock_);
    persisted = scripts_;
    all.assign(scripts_.begin(), scripts_.end());
    all.insert(all.end(), nonPersistedScripts_.begin(), nonPersistedScripts_.end());
    // Retired proxies are included so scripts that removed themselves are also waited on.
    for (const ProxyPtr& proxy : retired_) all.emplace_back(proxy->getName(), proxy);
  }
  // Every script is asked at once and all share one grace time, so that
  // scripts that ignore p_data.run hold the stop up by 5 s, not 5 s each.
  for (const auto& [name, proxy] : all) {
    logMsg(kDebug, kOrigin, "Shutting down script %s", name.c_str());
    proxy->requestStop();
  }
  if (requests != nullptr) {
    logMsg(kDebug, kOrigin, "Stopping http server...");
    // Requests stop only after every script has been asked to stop.
    requests->stopTakingRequests();
  }
  // The grace ends for all at once, and what still runs is halted at once.
  std::vector<ProxyPtr> running;
  for (const auto& [name, proxy] : all) {
    // One shared deadline, start + kStopGrace, not one per script.
    if (!proxy->waitStopped(start + ScriptProxy::kStopGrace)) running.push_back(proxy);
  }
  // All are halted before any is waited on, so their halt times overlap.
  for (const ProxyPtr& proxy : running) proxy->halt();
  int stuck = 0;
  for (const ProxyPtr& proxy : running) {
    if (!proxy->waitStopped(start + kShutdownHaltEnd)) ++stuck;
  }
  for (const auto& [name, proxy] : all) proxy->waitFinished(millisecondsUntil(start + kShutdownHaltEnd));
  int openConnections = 0;
  if (requests != nullptr) {
    // Callbacks have ended with their scripts (or are stuck): what still
    // runs are answers on their way out and kept-alive connections that
    // wait for a next request.
    openConnections =
        requests->endRequests(std::min(millisecondsUntil(start + kShutdownSaveEnd), kShutdownRequestsWait));
    logMsg(kDebug, kOrigin, "Server stopped.");
  }
  reapRetired(false);
  // Collected after the scripts have ended, so that what a script stores
  // in p_data while shutting down is kept too.
  if (initialized_) {
    // Only persisted scripts are saved; content scripts are not.
    for (const auto& [name, proxy] : persisted) {
      logMsg(kDebug, kOrigin, "Getting persisted properties from script %s", name.c_str());
      const std::shared_ptr<std::timed_mutex> lock = persistLockOf(name);
      std::unique_lock persisting(*lock, std::defer_lock);
      // A system_clock deadline: ThreadSanitizer does not see a lock taken
      // with a steady_clock one (pthread_mutex_clocklock) and reports its
      // unlock as a fault.
      if (!persisting.try_lock_until(std::chrono::system_clock::now() + millisecondsUntil(start + kShutdownSaveEnd))) {
        // A script whose lock is not free by the deadline keeps its last saved properties.
        continue;
      }
      KeyedTextList properties;
      if (proxy->getProperties(properties, start + kShutdownSaveEnd) == 0) persistIfListed(name, proxy, properties);
    }
  }
  // Cleared on every call; later operations answer 500, and a second stop skips the save.
  initialized_ = false;
  if (stuck > 0 || openConnections > 0) {
    // Kept-alive connections that wait for a next request are no fault.
    logMsg(stuck > 0 ? kWarn : kInfo, kOrigin,
           "At the end of the stop %d scripts were still running and %d connections open; they end with the process",
           stuck, openConnections);
    return false;
  }
  return true;
}

}  // namespace qrl
