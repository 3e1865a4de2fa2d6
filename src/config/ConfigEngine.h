// ConfigEngine: the configuration interface every subsystem reads settings
// through.
//
// Keys and values are texts; a missing key reads as the empty text. The
// two-part operations join prefix and key by plain concatenation. `persist`
// true also writes the change to the configuration's file (or, for the Lua
// configuration, to its persisted data). Operations return 0 on success and
// -1 on failure (logged where it happens); none throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/KeyedTextList.h"

namespace qrl {

class ConfigEngine {
 public:
  virtual ~ConfigEngine() = default;

  virtual int initialize() = 0;
  // Makes an initialize() that runs on another thread (or a later one) fail
  // as soon as it can, for a configuration that runs code. Any thread may
  // call it.
  virtual void interruptInitialize() {}

  virtual std::string getItem(std::string_view prefix, std::string_view key) {
    return getItem(std::string(prefix) + std::string(key));
  }
  virtual std::string getItem(std::string_view key) = 0;

  virtual int setItem(std::string_view prefix, std::string_view key, std::string_view value, bool persist) {
    return setItem(std::string(prefix) + std::string(key), value, persist);
  }
  virtual int setItem(std::string_view key, std::string_view value, bool persist) = 0;
  // Sets prefix + key to the value for every entry of `items`; with
  // `persist` an engine may write its file once for all of them. -1 when
  // any of them failed.
  virtual int setItems(std::string_view prefix, const KeyedTextList& items, bool persist) {
    int result = 0;
    for (const auto& [key, value] : items) {
      if (setItem(prefix, key, value, persist) != 0) result = -1;
    }
    return result;
  }

  virtual int removeItem(std::string_view prefix, std::string_view key) {
    return removeItem(std::string(prefix) + std::string(key));
  }
  virtual int removeItem(std::string_view key) = 0;
  virtual int removeFilteredItems(std::string_view filter) = 0;

  // 0 when the pair may be set, -1 when not.
  virtual int validateItem(std::string_view key, std::string_view value) = 0;
  // A copy of the engine's own key/value map, or nothing when the engine
  // keeps its items elsewhere.
  virtual std::optional<KeyedTextList> getItems() = 0;
  // Puts the items selected by `filter` into `out`; returns the number of
  // entries in `out`.
  virtual int getFilteredConfigData(KeyedTextList& out, std::string_view filter) = 0;

  // The value, decrypted where the engine stores it encrypted.
  virtual std::string getEncryptedItem(std::string_view key) = 0;
  virtual int setEncryptedItem(std::string_view key, std::string_view value, bool persist) = 0;
  // Writes a setting into the configuration file itself.
  virtual int writeItem(std::string_view key, std::string_view value, bool persist) = 0;
};

}  // namespace qrl
