// luaConfigurator: the configuration held in a Lua state.
//
// initialize() runs, in one "parent" Lua state with the standard libraries, the optional
// companion file ".setup.lua" of the configuration directory, the configuration file and the
// optional ".customizations.lua"; a missing companion file is skipped, any other failure
// fails initialize(). The settings are the non-table fields of the global table `scripts`;
// its table fields are script entries. Values of the edge server's own configuration (the
// globals jid, password and agent) are copied into rap_userid, rap_password, rap_host and
// rap_port. Keys follow config/LuaConfigKey.h.
//
// Persisted values live in `p_data.scripts` (same shape as `scripts`) and are kept in the
// file "<configuration file>.p_data": its last line starting with "scripts" holds the table,
// every other line is kept as it is, ahead of it. getItem() prefers a persisted value to the
// configured one. Every setItem() with `persist` rewrites that file when the table changed.
//
// Texts given to setItem() are data: a value starting with "{" is evaluated as a data-only
// table (lua/LuaValueText.h), one starting with "function" must be exactly one function
// expression and is stored as that source text (scripts compile it), "nil" removes the key,
// anything else is stored as a string. Files are rewritten whole (temporary file and rename). Every operation holds the
// configurator's lock, so any thread may call any operation.
#pragma once

#include <cstdint>
#include <lua.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigEngine.h"

namespace qrl {

class luaConfigurator : public ConfigEngine {
 public:
  explicit luaConfigurator(std::string configFile);
  ~luaConfigurator() override;

  using ConfigEngine::getItem;
  using ConfigEngine::removeItem;
  using ConfigEngine::setItem;

  int initialize() override;
  // The configuration files' code fails at its next Lua instruction with "stop requested while
  // the configuration was being evaluated" (a pcall cannot swallow it); a later initialize()
  // fails at once.
  void interruptInitialize() override;
  std::string getItem(std::string_view key) override;
  int setItem(std::string_view key, std::string_view value, bool persist) override;
  // All items under one lock; with `persist` the persisted-data file is written once, also
  // when the values were already set but an earlier write failed.
  int setItems(std::string_view prefix, const KeyedTextList& items, bool persist) override;
  // Removes the persisted value (setItem with "nil", persisted).
  int removeItem(std::string_view key) override;
  // Removes the persisted entry named by `filter` (a trailing "." is ignored).
  int removeFilteredItems(std::string_view filter) override;
  int validateItem(std::string_view, std::string_view) override { return 0; }
  std::optional<KeyedTextList> getItems() override { return std::nullopt; }
  // "script": every script entry's name and file; "_GLOBAL_": every setting; any other
  // filter "name" (a trailing "." is ignored): the fields of the entry `name`, as getItem()
  // reads them. Configured entries first, then the persisted ones.
  int getFilteredConfigData(KeyedTextList& out, std::string_view filter) override;
  // The plaintext of the DP value (config/EncryptedValue.h) stored under `key`; empty (logged)
  // when it is missing or does not decrypt.
  std::string getEncryptedItem(std::string_view key) override;
  // Encrypts `value`, writes the DP value into the configuration file (writeItem) and stores it.
  int setEncryptedItem(std::string_view key, std::string_view value, bool persist) override;
  // Writes the setting into the configuration file as the line scripts.KEY="VALUE",
  // replacing the lines of that key (keeping their comments) or appending one. KEY must be a
  // Lua identifier. A key whose value in the file is not a single-line string literal is left
  // as written there, with a WARN (0): rewriting it could break the file.
  int writeItem(std::string_view key, std::string_view value, bool persist) override;

  // Writes p_data.scripts into the persisted-data file unless it is unchanged. 0 or -1.
  int persistData();

  const std::string& persistedDataFile() const { return persistedDataPath_; }

 private:
  struct StateCloser {
    void operator()(lua_State* L) const;
  };
  enum class Scope { kConfigured, kPersisted };

  std::string doGetItem(std::string_view key);
  // The persisted value at `parts`, or else the configured one.
  std::string itemText(const std::vector<std::string>& parts, std::string_view key);
  // The text of the value at `parts` in `scope`; nothing when there is none.
  std::optional<std::string> lookUp(const std::vector<std::string>& parts, Scope scope, std::string_view key);
  // Pushes the table `scripts` (kConfigured) or `p_data.scripts` (kPersisted), or nil.
  void pushRoot(Scope scope);
  // Sets the value without writing the persisted-data file: 1 when it changed, 0 when it was
  // already set, -1 on failure.
  int doSetItem(std::string_view key, std::string_view value, bool persist);
  int assign(std::string_view key, std::string_view value, bool persist);
  void collectEntries(KeyedTextList& out, const std::string& name, Scope scope);
  bool runCompanionFile(const std::string& path, const char* kind);
  bool runConfigurationFile();
  bool holdsScriptsTable();
  void takeOverEdgeServerSettings();
  // Sets the global p_data to a table holding an empty table `scripts`.
  static void resetPersistedTable(lua_State* L);
  void readPersistedData();
  int doPersistData();
  std::int64_t persistedDataModified() const;

  const std::string configFile_;
  const std::string configDirectory_;  // with its trailing separator
  const std::string persistedDataPath_;
  std::string persistedScriptsLine_;
  std::string persistedOtherLines_;
  std::int64_t persistedModified_ = 0;
  bool persistFailed_ = false;  // the last write of the persisted-data file failed

  std::mutex lock_;
  std::unique_ptr<lua_State, StateCloser> state_;

  std::mutex interruptLock_;
  bool interrupted_ = false;         // guarded by interruptLock_
  lua_State* evaluating_ = nullptr;  // guarded by interruptLock_; the state while the files run
};

}  // namespace qrl
