/*
 * Holds the Lua configuration in one Lua state and reads and writes settings there. initialize()
 * builds the state with empty predefined tables, runs .setup.lua, the configuration file and
 * .customizations.lua, requires a scripts table, copies edge-server settings into it and reads the
 * persisted data. Item calls split a dotted key into parts and look it up below p_data.scripts,
 * then scripts, with a non-empty persisted value winning. setItem() runs a generated assignment
 * and calls doPersistData() when asked. initialize() and the item calls serialize on lock_, while
 * interruptInitialize() uses interruptLock_ to stop an evaluation in progress.
 */
#include "config/LuaConfigurator.h"

#include "config/EncryptedValue.h"
#include "config/LuaConfigKey.h"
#include "config/LuaSettingLines.h"
#include "files/AtomicFile.h"
#include "files/Directory.h"
#include "logging/Logger.h"
#include "lua/LuaSupport.h"
#include "lua/LuaValueText.h"
#include "platform/Text.h"

namespace qrl {
namespace {

constexpr const char* kInitializeOrigin = "luaConfigurator::initialize";

// Tables of the edge server's configuration that its file may fill in, so that the same
// file can be given to this host.
constexpr const char* kPredefinedTables[] = {"extension", "subscription", "command", "usage", "node", "agent", "file",
                                             "tunnel",    "freeway",      "scripts", "thing", "http", "logger"};

// Compiles without running, in a fresh state that is closed again. writeItem() uses it to tell
// whether a rewrite would stop the file from loading.
bool compiles(std::string_view source) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return false;
  const bool compiled = luaL_loadbuffer(L, source.data(), source.size(), "=check") == 0;
  lua_close(L);
  return compiled;
}

// Reached only for errors outside any protected call. It logs the message on top of the stack, and
// when it returns, Lua ends the process.
int panicHandler(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  logMsg(kError, "luaConfigurator", "Unprotected Lua error: %s", message != nullptr ? message : "?");
  return 0;
}

// Shown both as the hook's error and in initialize()'s log when the interrupt came before
// evaluation began.
constexpr const char* kInterrupted = "stop requested while the configuration was being evaluated";

// Installed by interruptInitialize(): fails the running code, again at every instruction.
void stopEvaluation(lua_State* L, lua_Debug*) {
  lua_sethook(L, stopEvaluation, LUA_MASKCOUNT, 1);
  luaL_error(L, kInterrupted);
}

// Run under lua_cpcall, so a memory error while opening the libraries becomes a status instead of
// reaching the panic handler.
int openLibraries(lua_State* L) {
  luaL_openlibs(L);
  return 0;
}

// The text of a string, number or boolean on top of the stack (left there); nothing for
// other types.
std::optional<std::string> scalarText(lua_State* L) {
  switch (lua_type(L, -1)) {
    // Booleans are spelled out here because lua_tolstring gives no text for them.
    case LUA_TBOOLEAN: return lua_toboolean(L, -1) ? "true" : "false";
    case LUA_TNUMBER:
    case LUA_TSTRING: {
      lua_pushvalue(L, -1);  // converting a number in place would change the original
      std::size_t length = 0;
      const char* data = lua_tolstring(L, -1, &length);
      std::string text(data, length);
      lua_pop(L, 1);
      return text;
    }
    default: return std::nullopt;
  }
}

// The text of the value on top of the stack, which is popped, in the form getItem() gives;
// nothing for nil.
std::optional<std::string> valueText(lua_State* L, std::string_view key, bool belowEntry) {
  constexpr const char* kOrigin = "luaConfigurator::doGetItem";
  const int type = lua_type(L, -1);
  if (std::optional<std::string> text = scalarText(L)) {
    lua_pop(L, 1);
    return *text;
  }
  if (type == LUA_TTABLE) {
    std::string text;
    // On success the serialized text is the value. A failure returns the message itself, which
    // callers then see as the item's value.
    const int rc = serialize_lua(L, text);
    if (rc == 0) return text;
    logMsg(kError, kOrigin, "Error serializing table. Error = %d", rc);
    return "Error serializing table.";
  }
  // Functions give their dump text, which may be empty. Other types, such as userdata, give an
  // empty string rather than nothing, so callers count them as found.
  std::string text;
  if (type == LUA_TFUNCTION) {
    text = functionDumpText(L, -1);
    if (text.empty()) logMsg(kError, kOrigin, "unable to dump given function");
  } else if (type == LUA_TNIL) {
    lua_pop(L, 1);
    return std::nullopt;
  } else if (belowEntry) {
    logMsg(kWarn, kOrigin, "Found non-string, number, table, or funciton in %.*s", static_cast<int>(key.size()),
           key.data());
  } else {
    logMsg(kWarn, kOrigin, "Found unsupported type for global property or script %.*s", static_cast<int>(key.size()),
           key.data());
  }
  lua_pop(L, 1);
  return text;
}

// The level is the name's index, from trace 0 up to force 6, so "warn" gives 3. Other names give
// -1, and the caller then leaves the level unchanged.
int levelOfName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "audit", "force"};
  for (int level = 0; level < static_cast<int>(std::size(kNames)); ++level)
    if (name == kNames[level]) return level;
  return -1;
}

// Only one dot is removed: "a." gives "a", and "a.." gives "a.".
std::string withoutTrailingDot(std::string_view filter) {
  if (filter.ends_with('.')) filter.remove_suffix(1);
  return std::string(filter);
}

}  // namespace

// The deleter of state_, so each state_.reset() closes the previous Lua state.
void luaConfigurator::StateCloser::operator()(lua_State* L) const {
  logMsg(kDebug, "luaConfigurator::~luaConfigurator", "Closing Lua state");
  lua_close(L);
}

// The directory ends with the path separator, or is empty when the file has no parent, so the
// persisted-data path sits beside the configuration file.
luaConfigurator::luaConfigurator(std::string configFile)
    : configFile_(configFile.empty() ? std::string() : fixPath(configFile, false)),
      configDirectory_(parentPath(configFile_).empty() ? std::string() : parentPath(configFile_) + kPathSeparator),
      persistedDataPath_(configDirectory_ + fileNamePart(configFile_) + ".p_data") {
  if (configFile_.empty())
    logMsg(kError, "luaConfigurator::luaConfigurator", "Constructor passed an empty config file");
}

luaConfigurator::~luaConfigurator() = default;

int luaConfigurator::initialize() {
  // lock_ is held for the whole evaluation, so getItem() and setItem() wait until the new state is
  // complete.
  std::lock_guard lock(lock_);
  if (configFile_.empty()) {
    logMsg(kError, kInitializeOrigin, "Empty config file");
    return -1;
  }
  // Replacing the state closes any earlier one. On every failure below, state_ is reset again, so
  // item calls return empty or -1.
  state_.reset(luaL_newstate());
  lua_State* L = state_.get();
  // The panic handler is set before the libraries are opened, and both happen only for a state
  // that was created.
  if (L == nullptr || (lua_atpanic(L, panicHandler), lua_cpcall(L, openLibraries, nullptr) != 0)) {
    logMsg(kError, kInitializeOrigin, "Could not allocate a new parent Lua State.");
    state_.reset();
    return -1;
  }
  // These tables are made empty before any file runs, so a file can fill in fields such as
  // agent.host without creating the table first.
  for (const char* name : kPredefinedTables) {
    lua_newtable(L);
    lua::setGlobal(L, name);
  }
  resetPersistedTable(L);

  {
    // Checking interrupted_ and publishing evaluating_ under one lock means an interrupt is either
    // seen here or finds the running state and hooks it.
    std::lock_guard guard(interruptLock_);
    if (interrupted_) {
      logMsg(kError, kInitializeOrigin, "Error executing config file %s, Error = %s", configFile_.c_str(),
             kInterrupted);
      state_.reset();
      return -1;
    }
    evaluating_ = L;
  }
  // Order matters: setup runs first, and customizations run last so they can change what the
  // configuration file set. The scripts check follows all three, and the first failure skips the
  // rest.
  const bool loaded = runCompanionFile(configDirectory_ + ".setup.lua", "setup") && runConfigurationFile() &&
                      runCompanionFile(configDirectory_ + ".customizations.lua", "customizations") &&
                      holdsScriptsTable();
  {
    // Cleared under the same lock, so a late interrupt cannot hook the state once evaluation is
    // over and it serves item calls or is closed.
    std::lock_guard guard(interruptLock_);
    evaluating_ = nullptr;
    lua_sethook(L, nullptr, 0, 0);
  }
  if (!loaded) {
    state_.reset();
    return -1;
  }
  takeOverEdgeServerSettings();
  // Leftover temporaries are removed before readPersistedData() reads the persisted file.
  for (const std::string* path : {&configFile_, &persistedDataPath_}) {
    for (const std::string& removed : removeStaleTemporaries(*path)) {
      logMsg(kWarn, kInitializeOrigin, "Removed %s, left by an interrupted write", removed.c_str());
    }
  }
  readPersistedData();
  logMsg(kInfo, kInitializeOrigin, "Finished initializing configuration");
  return 0;
}

// Marks the configurator as interrupted. If an evaluation is running, a count hook of 1 raises an
// error at its next instruction, so lua_pcall fails and initialize() returns -1.
void luaConfigurator::interruptInitialize() {
  std::lock_guard guard(interruptLock_);
  interrupted_ = true;
  // Setting a hook on a state that another thread runs is the asynchronous use lua_sethook()
  // allows; the state is not closed while it is published here.
  if (evaluating_ != nullptr) lua_sethook(evaluating_, stopEvaluation, LUA_MASKCOUNT, 1);
}

bool luaConfigurator::runCompanionFile(const std::string& path, const char* kind) {
  lua_State* L = state_.get();
  const bool setup = std::string_view(kind) == "setup";
  const int loaded = luaL_loadfile(L, path.c_str());
  // A missing companion file is not an error: its message is popped and true is returned.
  if (loaded == LUA_ERRFILE) {
    lua_pop(L, 1);
    logMsg(kDebug, kInitializeOrigin, setup ? "Setup File %s not found." : "Customizations File %s not found.",
           path.c_str());
  } else if (loaded != 0) {
    logMsg(kError, kInitializeOrigin, "Error while loading setup file %s. msg: %s", path.c_str(), lua::errorMessage(L));
    lua_pop(L, 1);
    return false;
  } else if (const int status = lua_pcall(L, 0, 0, 0); status != 0) {
    logMsg(kError, kInitializeOrigin, "Error executing %s file %s, Error = %d", kind, path.c_str(), status);
    logMsg(kError, kInitializeOrigin, "%s", lua::errorMessage(L));
    lua_pop(L, 1);
    return false;
  }
  logMsg(kDebug, kInitializeOrigin, "Finished checking for .%s.lua", kind);
  return true;
}

// Unlike the companion files, a missing configuration file fails initialization.
bool luaConfigurator::runConfigurationFile() {
  lua_State* L = state_.get();
  const char* file = configFile_.c_str();
  const int loaded = luaL_loadfile(L, file);
  if (loaded != 0) {
    logMsg(kError, kInitializeOrigin,
           loaded == LUA_ERRFILE ? "File %s not found. msg: %s" : "Error while loading file %s. msg: %s", file,
           lua::errorMessage(L));
    lua_pop(L, 1);
    return false;
  }
  if (lua_pcall(L, 0, 0, 0) != 0) {
    logMsg(kError, kInitializeOrigin, "Error executing config file %s, Error = %s", file, lua::errorMessage(L));
    lua_pop(L, 1);
    return false;
  }
  logMsg(kDebug, kInitializeOrigin, "Finished loading config file %s", file);
  return true;
}

// A file may replace the predefined scripts table with another type, but lookups and assignments
// need a table.
bool luaConfigurator::holdsScriptsTable() {
  lua_State* L = state_.get();
  lua::pushGlobal(L, "scripts");
  const bool isTable = lua_istable(L, -1);
  lua_pop(L, 1);
  if (!isTable) {
    logMsg(kError, kInitializeOrigin, "Error executing config file %s, Error = %s", configFile_.c_str(),
           "the global 'scripts' is not a table");
  }
  return isTable;
}

// Copies the edge server's jid, password and agent host and port into scripts as rap_* settings,
// using rawset, so one file configures this host too.
void luaConfigurator::takeOverEdgeServerSettings() {
  lua_State* L = state_.get();
  const lua::StackGuard guard(L);
  lua::pushGlobal(L, "scripts");
  const int scripts = lua_gettop(L);
  const auto setSetting = [&](const char* key, const std::string& value) {
    lua_pushstring(L, key);
    lua_pushlstring(L, value.data(), value.size());
    lua_rawset(L, scripts);
  };

  lua::pushGlobal(L, "jid");
  if (lua_type(L, -1) == LUA_TSTRING) {
    const std::string jid = lua_tostring(L, -1);
    const std::size_t at = jid.find('@');
    // "user@example" gives "user". A jid without "@", or one that starts with it, is kept whole.
    setSetting("rap_userid", at == std::string::npos || at == 0 ? jid : jid.substr(0, at));
  }
  lua::pushGlobal(L, "password");
  if (lua_type(L, -1) == LUA_TSTRING) setSetting("rap_password", lua::errorMessage(L));
  lua::pushGlobal(L, "agent");
  if (lua_istable(L, -1)) {
    const int agent = lua_gettop(L);
    for (const auto& [field, key] : {std::pair{"host", "rap_host"}, std::pair{"port", "rap_port"}}) {
      lua::pushField(L, agent, field);
      if (std::optional<std::string> value = scalarText(L)) {
        setSetting(key, std::string_view(field) == "host" && *value == "0.0.0.0" ? "localhost" : *value);
      }
      lua_pop(L, 1);
    }
  }
}

// Leaves exactly one value: scripts, p_data.scripts, or nil when p_data is not a table. p_data
// itself is removed from the stack.
void luaConfigurator::pushRoot(Scope scope) {
  lua_State* L = state_.get();
  if (scope == Scope::kConfigured) {
    lua::pushGlobal(L, "scripts");
    return;
  }
  lua::pushGlobal(L, "p_data");
  if (lua_istable(L, -1)) {
    lua_pushstring(L, "scripts");
    lua_rawget(L, -2);
  } else {
    lua_pushnil(L);
  }
  lua_remove(L, -2);
}

std::optional<std::string> luaConfigurator::lookUp(const std::vector<std::string>& parts, Scope scope,
                                                   std::string_view key) {
  lua_State* L = state_.get();
  const lua::StackGuard guard(L);
  pushRoot(scope);
  if (!lua_istable(L, -1)) {
    if (scope == Scope::kPersisted) logMsg(kDebug, "luaConfigurator::doGetItem", "No persisted data found");
    return std::nullopt;
  }
  lua::descend(L, parts);
  return valueText(L, key, parts.size() > 1);
}

// Runs without lock_, for callers that already hold it. An invalid key gives the same empty string
// as a missing one.
std::string luaConfigurator::doGetItem(std::string_view key) {
  const auto parts = splitConfigKey(key);
  if (!parts) {
    logMsg(kWarn, "luaConfigurator::doGetItem", "Invalid key: %.*s", static_cast<int>(key.size()), key.data());
    return {};
  }
  return itemText(*parts, key);
}

// A non-empty persisted value wins, and an empty or missing one falls back to the configured
// value. For example, persisted "" and configured "x" give "x", while both missing give "" and a
// trace message.
std::string luaConfigurator::itemText(const std::vector<std::string>& parts, std::string_view key) {
  if (!state_) return {};
  const std::optional<std::string> persisted = lookUp(parts, Scope::kPersisted, key);
  if (persisted && !persisted->empty()) return *persisted;
  const std::optional<std::string> configured = lookUp(parts, Scope::kConfigured, key);
  if (!persisted && !configured) {
    logMsg(kTrace, "luaConfigurator::doGetItem", "Global property or script %.*s not found",
           static_cast<int>(key.size()), key.data());
  }
  return configured.value_or("");
}

std::string luaConfigurator::getItem(std::string_view key) {
  std::lock_guard lock(lock_);
  return doGetItem(key);
}

// Returns -1 without a state or on failure, and 0 when the value was already set. Otherwise it
// returns 0, or the result of doPersistData() when persist is set. An unchanged value is not saved
// again.
int luaConfigurator::setItem(std::string_view key, std::string_view value, bool persist) {
  std::lock_guard lock(lock_);
  if (!state_) return -1;
  const int changed = doSetItem(key, value, persist);
  if (changed <= 0) return changed;
  return persist ? doPersistData() : 0;
}

// The prefix is joined as given, so "a." with key "b" sets "a.b". Every item is tried even after a
// failure, and any failure makes the result -1.
int luaConfigurator::setItems(std::string_view prefix, const KeyedTextList& items, bool persist) {
  std::lock_guard lock(lock_);
  if (!state_) return -1;
  int result = 0;
  bool changed = false;
  for (const auto& [key, value] : items) {
    const int outcome = doSetItem(std::string(prefix) + key, value, persist);
    if (outcome < 0) result = -1;
    if (outcome > 0) changed = true;
  }
  // Unchanged values cost no serialization of the whole table: a host that
  // starts many scripts, or saves them all, sets mostly what is there.
  if (persist && (changed || persistFailed_) && doPersistData() != 0) result = -1;
  return result;
}

// Returns -1 on failure, 0 when unchanged and 1 when assigned. "Unchanged" is judged on getItem's
// text, so setting "" on a missing key does nothing, since a missing key also reads as "".
int luaConfigurator::doSetItem(std::string_view key, std::string_view value, bool persist) {
  constexpr const char* kOrigin = "luaConfigurator::setItem";
  if (trimControl(key).empty()) {
    logMsg(kError, kOrigin, "Empty key passed in");
    return -1;
  }
  if (doGetItem(key) == value) {
    const std::string shown = maskSecret(key, value);
    logMsg(kDebug, kOrigin, "%.*s already set to %s.  Nothing to do.", static_cast<int>(key.size()), key.data(),
           shown.c_str());
    return 0;
  }
  if (assign(key, value, persist) != 0) return -1;

  const std::string_view trimmedKey = trimControl(key);
  // After the assignment, a recognized level name in any case, such as "WARN", also sets the
  // console level.
  if (trimmedKey == "loglevel" || trimmedKey == "log_level") {
    const int level = levelOfName(toLower(value));
    logger* log = logger::instance();
    if (level >= 0 && log != nullptr) log->setConsoleLevel(level);
  }
  return 1;
}

// Builds one Lua statement from assignmentTarget plus a right side, then runs it. Scalars are
// stored as Lua strings, so "5" stays text. For example, key "a.b" with value "x" runs: if
// type(scripts['a']) ~= 'table' then scripts['a'] ={} end scripts['a']['b']='x'.
int luaConfigurator::assign(std::string_view key, std::string_view value, bool persist) {
  constexpr const char* kOrigin = "luaConfigurator::setItem";
  lua_State* L = state_.get();
  const lua::StackGuard guard(L);
  const auto parts = splitConfigKey(key);
  if (!parts) {
    logMsg(kError, kOrigin, "Invalid key: %.*s", static_cast<int>(key.size()), key.data());
    return -1;
  }
  std::string statement = assignmentTarget(*parts, persist);
  // Secret values are masked in every log line that shows the statement.
  const std::string shownValue = isSecretKey(key) ? "'********'" : std::string(value);
  std::string shownStatement = statement + "=" + shownValue;
  std::string error;
  int arguments = 0;
  // "nil" in any case removes the entry instead of storing the text.
  if (toLower(value) == "nil") {
    statement += "= nil";
    shownStatement = statement;
  } else if (value.starts_with("{")) {
    // A value starting with "{" is deserialized onto the stack and passed to the chunk as its
    // vararg "...", so the value text never becomes part of the code.
    if (!deserializeValue(L, value, error)) {
      logMsg(kError, kOrigin, "Error while loading string %s. msg: %s", shownStatement.c_str(), error.c_str());
      return -1;
    }
    statement += "=...";
    arguments = 1;
  } else if (value.starts_with("function")) {
    // Checked, but kept as the source it was given: a compiled function
    // would be persisted as a binary dump and come back as one.
    if (!loadFunctionExpression(L, value, error)) {
      logMsg(kError, kOrigin, "Error while loading string %s. msg: %s", shownStatement.c_str(), error.c_str());
      return -1;
    }
    // Only the check mattered, so the compiled function is dropped.
    lua_pop(L, 1);
    statement += "=" + luaStringLiteral(value, '\'');
  } else {
    statement += "=" + luaStringLiteral(value, '\'');
    if (!isSecretKey(key)) shownStatement = statement;
  }
  if (luaL_loadbuffer(L, statement.data(), statement.size(), "=setItem") != 0) {
    logMsg(kError, kOrigin, "Error while loading string %s. msg: %s", shownStatement.c_str(), lua::errorMessage(L));
    return -1;
  }
  // The chunk is pushed above the table, but lua_pcall needs the function below its arguments.
  if (arguments > 0) lua_insert(L, -2);  // the statement below its argument
  if (lua_pcall(L, arguments, 0, 0) != 0) {
    logMsg(kError, kOrigin, "Error executing command %s, Error = %s", shownStatement.c_str(), lua::errorMessage(L));
    return -1;
  }
  return 0;
}

// Sets nil only below p_data.scripts. A value from the configuration file stays, and getItem()
// then returns it again.
int luaConfigurator::removeItem(std::string_view key) {
  return setItem(key, "nil", true);
}

int luaConfigurator::removeFilteredItems(std::string_view filter) {
  return setItem(withoutTrailingDot(filter), "nil", true);
}

// Appends to out and returns its full size, including any entries it held before. An empty filter,
// or a missing state, adds nothing.
int luaConfigurator::getFilteredConfigData(KeyedTextList& out, std::string_view filter) {
  constexpr const char* kOrigin = "luaConfigurator::getFilteredConfigData";
  if (filter.empty()) {
    logMsg(kError, kOrigin, "Filter cannot be empty");
    return static_cast<int>(out.size());
  }
  const std::string name = withoutTrailingDot(filter);
  std::lock_guard lock(lock_);
  if (!state_) return static_cast<int>(out.size());
  logMsg(kDebug, kOrigin, "Getting config data filtered by %s", name.c_str());
  logMsg(kDebug, kOrigin, "Checking config data filtered by %s (Pass 1)", name.c_str());
  collectEntries(out, name, Scope::kConfigured);
  logMsg(kDebug, kOrigin, "Checking config data filtered by %s (Persisted Pass 2)", name.c_str());
  collectEntries(out, name, Scope::kPersisted);
  return static_cast<int>(out.size());
}

// Handles three kinds of filter: "script" lists each entry's file, "_GLOBAL_" lists scalar
// top-level settings, and any other name lists the fields of that entry.
void luaConfigurator::collectEntries(KeyedTextList& out, const std::string& name, Scope scope) {
  constexpr const char* kOrigin = "luaConfigurator::getFilteredConfigData";
  lua_State* L = state_.get();
  const lua::StackGuard guard(L);
  pushRoot(scope);
  if (!lua_istable(L, -1)) {
    if (scope == Scope::kPersisted) logMsg(kDebug, kOrigin, "No persisted data table found");
    return;
  }
  const bool scriptList = name == "script";
  const bool settings = name == "_GLOBAL_";
  std::vector<std::string> entryParts;
  if (!scriptList && !settings) {
    entryParts = splitAtDots(name);
    lua::descend(L, entryParts);
    if (!lua_istable(L, -1)) return;
  }
  const int table = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    const int keyType = lua_type(L, -2);
    if (keyType != LUA_TSTRING && keyType != LUA_TNUMBER) {
      logMsg(kError, kOrigin, "Key is not a string or number");
      lua_pop(L, 1);
      continue;
    }
    if (keyType == LUA_TNUMBER) logMsg(kTrace, kOrigin, "Key is a number");
    // Brings the key to the top for scalarText(), which reads only the top of the stack. A numeric
    // key 1 is listed as "1".
    lua_pushvalue(L, -2);
    const std::string key = *scalarText(L);
    lua_pop(L, 1);
    if (scriptList) {
      if (lua_istable(L, -1)) {
        lua::pushField(L, -1, "file");
        const std::string file = scalarText(L).value_or("");
        lua_pop(L, 1);
        // For the script list the configured file wins, and the persisted pass only adds entries
        // not yet listed.
        if (scope == Scope::kConfigured) {
          out[key] = file;
        } else {
          out.try_emplace(key, file);
        }
      }
    } else if (settings) {
      // Tables are skipped, which keeps script entries out of the settings list. Here a persisted
      // value replaces a configured one.
      if (std::optional<std::string> value = scalarText(L)) out[key] = *value;
    } else {
      std::vector<std::string> fieldParts = entryParts;
      fieldParts.push_back(key);
      // Each field goes through itemText(), so a persisted value overrides as it does in
      // getItem(). Both passes therefore give the same value for a shared field, and the persisted
      // pass adds fields that exist only there.
      out[key] = itemText(fieldParts, name + "." + key);
    }
    lua_pop(L, 1);
  }
}

// Returns empty on an empty key, a missing item or a failed decryption, and each case is logged.
std::string luaConfigurator::getEncryptedItem(std::string_view key) {
  constexpr const char* kOrigin = "luaConfigurator::getEncryptedItem";
  const int keyLength = static_cast<int>(key.size());
  if (key.empty()) {
    logMsg(kError, kOrigin, "Null key value passed");
    return {};
  }
  const std::string value = getItem(key);
  if (value.empty()) {
    logMsg(kWarn, kOrigin, "Configuration item %.*s not found in config file", keyLength, key.data());
    return {};
  }
  std::string plain;
  if (const int code = decryptText(value, plain); code != kBlobOk) {
    logMsg(kError, kOrigin, "Cannot decrypt encrypted item, Key = %.*s, Error: %s", keyLength, key.data(),
           errorText(code));
    return {};
  }
  return plain;
}

// Encrypts first, then writes the setting's line into the configuration file, and finally sets it
// in the state, and in persisted data when persist is set.
int luaConfigurator::setEncryptedItem(std::string_view key, std::string_view value, bool persist) {
  constexpr const char* kOrigin = "luaConfigurator::setEncryptedItem";
  const int keyLength = static_cast<int>(key.size());
  if (key.empty() || value.empty()) {
    const std::string detail = "(Key '" + std::string(key) + "' has empty value)";
    logMsg(kError, kOrigin, "Key or value cannot be empty %s", detail.c_str());
    return -1;
  }
  std::string encrypted;
  if (const int code = encryptText(value, encrypted); code != kBlobOk) {
    logMsg(kError, kOrigin, "Failed Encrypting on Key = %.*s, Error: %s", keyLength, key.data(), errorText(code));
    return -1;
  }
  if (writeItem(key, encrypted, persist) != 0) {
    logMsg(kError, kOrigin, "Failed writing configuration item to file, Key = %.*s", keyLength, key.data());
    return -1;
  }
  return setItem(key, encrypted, persist);
}

// The third parameter is ignored. Only identifier keys are written, as a line scripts.key="value"
// with a double-quoted literal. The file is left alone when the loaded value already equals the
// new one.
int luaConfigurator::writeItem(std::string_view key, std::string_view value, bool) {
  constexpr const char* kOrigin = "Configurator::writeItem";
  if (configFile_.empty()) {
    logMsg(kError, kOrigin, "No Config File specified");
    return -1;
  }
  if (!isLuaIdentifier(key)) {
    logMsg(kError, kOrigin, "Invalid key: %.*s", static_cast<int>(key.size()), key.data());
    return -1;
  }
  std::lock_guard lock(lock_);
  const std::string current = state_ ? itemText({std::string(key)}, key) : std::string();
  // An empty current value never counts as equal, so empty text is still written.
  if (!current.empty() && current == value) return 0;

  std::string content;
  std::string error;
  if (!readFileContent(configFile_, content, error)) {
    logMsg(kError, kOrigin, "Error opening file %s\n", configFile_.c_str());
    return -1;
  }
  const std::string fileKey = "scripts." + std::string(key);
  SettingRewrite outcome;
  const std::string rewritten =
      replaceSettingLines(content, fileKey, fileKey + "=" + luaStringLiteral(value, '"'), outcome);
  // A setting not written as a single-line literal is left in place and 0 is returned, so
  // setEncryptedItem() still sets the state.
  if (outcome == SettingRewrite::kNotALiteral) {
    logMsg(kWarn, kOrigin,
           "%s in %s is not a single-line string literal, so the file is left as it is and keeps its value there",
           fileKey.c_str(), configFile_.c_str());
    return 0;
  }
  // The write is refused only when the rewrite breaks a file that compiled. A file that already
  // failed to compile is written anyway.
  if (compiles(content) && !compiles(rewritten)) {
    logMsg(kError, kOrigin, "%s cannot be written into %s without breaking the file, so it is left as it is",
           fileKey.c_str(), configFile_.c_str());
    return -1;
  }
  if (!replaceFileContent(configFile_, rewritten, error)) {
    logMsg(kError, kOrigin, "Error opening file: %s, Error = %s", configFile_.c_str(), error.c_str());
    return -1;
  }
  if (outcome == SettingRewrite::kAppended) {
    logMsg(kDebug, kOrigin, "Added %s to configuration item list", fileKey.c_str());
    if (!current.empty()) {
      logMsg(
          kWarn, kOrigin,
          "%s had no line of its own in %s; the new line was appended and the earlier value stays where it was written",
          fileKey.c_str(), configFile_.c_str());
    }
  }
  return 0;
}

}  // namespace qrl
