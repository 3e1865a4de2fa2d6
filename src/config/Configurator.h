// Configurator: the flat configuration file of "key=value" lines.
//
// Reading: the key is the text before the first "=", the value the text
// after it with everything from the first "--" on dropped; both are trimmed
// of bytes of code 32 or below. Lines starting with "--" and lines without
// "=" are ignored; a later line overrides an earlier one. Persisting
// operations rewrite the file whole (temporary file and rename), keeping
// each rewritten line's "--" comment. A persisted setItem whose key or value
// would not read back as that key (a line break, "=" in the key, a key with
// blanks around it or starting with "--") fails with -1 and leaves the file
// alone; the value stays in memory.
//
// standaloneCfg is the Configurator used when the configuration file is not
// a Lua file; it only accepts known keys (see validateItem).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigEngine.h"

namespace qrl {

class Configurator : public ConfigEngine {
 public:
  explicit Configurator(std::string fileName);

  using ConfigEngine::getItem;
  using ConfigEngine::removeItem;
  using ConfigEngine::setItem;

  int initialize() override;
  std::string getItem(std::string_view key) override;
  int setItem(std::string_view key, std::string_view value, bool persist) override;
  int removeItem(std::string_view key) override;
  int removeFilteredItems(std::string_view filter) override;
  int validateItem(std::string_view key, std::string_view value) override;
  std::optional<KeyedTextList> getItems() override;
  // "_GLOBAL_" selects every key without "."; any other filter selects the
  // keys that begin with it, stored without the filter.
  int getFilteredConfigData(KeyedTextList& out, std::string_view filter) override;
  std::string getEncryptedItem(std::string_view key) override;
  int setEncryptedItem(std::string_view key, std::string_view value, bool persist) override;
  int writeItem(std::string_view key, std::string_view value, bool persist) override;

  const std::string& fileName() const { return fileName_; }

 private:
  // Rewrites the file: lines whose key is in `replaced` get the new value
  // (keeping their comment), lines whose key is in `removed` are dropped and
  // `appended` lines are added at the end. 0 or -1.
  int rewriteFile(const KeyedTextList& replaced, const std::vector<std::string>& removed,
                  const std::vector<std::string>& appended);

  const std::string fileName_;
  std::mutex itemsLock_;
  KeyedTextList items_;
  std::mutex fileLock_;
};

class standaloneCfg : public Configurator {
 public:
  using Configurator::Configurator;
  // Known keys (and every "script." key) are accepted; "loglevel" and
  // "log_level" only with a level name. An unknown key is accepted only
  // when it begins with the name of a configured script.
  int validateItem(std::string_view key, std::string_view value) override;
};

}  // namespace qrl
