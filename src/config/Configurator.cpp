/*
 * Holds the configuration of a flat text file of key=value lines in a locked in-memory map and
 * writes persisted changes back into that file. initialize parses the file into items_; getItem
 * and getFilteredConfigData read that map. setItem, removeItem and removeFilteredItems change the
 * map under itemsLock_ first, then call rewriteFile, which re-reads the file under fileLock_ and
 * edits it line by line. standaloneCfg changes only validateItem, which setItem consults before
 * anything is stored.
 */
#include "config/Configurator.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "files/AtomicFile.h"
#include "logging/Logger.h"
#include "platform/Text.h"

namespace qrl {
namespace {

// isItem stays false for comment lines and lines without "=", and callers skip those.
struct ParsedLine {
  std::string key;
  std::string value;
  std::string comment;  // the text from "--" on, empty when there is none
  bool isItem = false;
};

// Example: "  host = a.b -- main" gives key "host", value "a.b" and comment "-- main". The value
// is cut at its first "--" even inside quoted text, so such a value cannot be read back whole.
ParsedLine parseLine(std::string_view line) {
  ParsedLine parsed;
  if (trimControl(line).starts_with("--")) return parsed;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return parsed;
  parsed.key = trimControl(line.substr(0, equals));
  std::string_view value = line.substr(equals + 1);
  const std::size_t comment = value.find("--");
  if (comment != std::string_view::npos) {
    parsed.comment = trimControl(value.substr(comment));
    value = value.substr(0, comment);
  }
  parsed.value = trimControl(value);
  parsed.isItem = true;
  return parsed;
}

// Drops a trailing carriage return so files with CRLF line ends parse the same as LF files. A
// final line without a line break is still returned.
std::vector<std::string> splitLines(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream stream(content);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// True when the line key=value reads back as this key with this value's text: a
// line break would start another line, and a key that reading splits, trims or
// takes for a comment would come back as another key.
bool fitsOneLine(std::string_view key, std::string_view value) {
  // "=" is allowed in the value because reading splits at the first "=" only.
  return key.find_first_of("=\n") == std::string_view::npos && value.find('\n') == std::string_view::npos &&
         trimControl(key) == key && !key.starts_with("--");
}

void logItemAdded(const char* origin, std::string_view key, std::string_view value) {
  // The log gets the value as returned by maskSecret, not the raw value.
  const std::string shown = maskSecret(key, value);
  logMsg(kDebug, origin, "Added %.*s = %s to configuration item list", static_cast<int>(key.size()), key.data(),
         shown.c_str());
}

}  // namespace

Configurator::Configurator(std::string fileName) : fileName_(std::move(fileName)) {
  // An empty name is only logged here; initialize then returns -1, and persisted changes fail or
  // stay in memory.
  if (fileName_.empty()) logMsg(kError, "Configurator::Configurator", "Constructor passed an empty config file");
}

int Configurator::initialize() {
  constexpr const char* kOrigin = "Configurator::initialize";
  if (fileName_.empty()) {
    logMsg(kError, kOrigin, "Empty config file");
    return -1;
  }
  std::string content;
  std::string error;
  // The file is read before the lock is taken, so a missing file fails without touching items_.
  if (!readFileContent(fileName_, content, error)) {
    logMsg(kError, kOrigin, "Error opening file %s", fileName_.c_str());
    return -1;
  }
  for (const std::string& removed : removeStaleTemporaries(fileName_)) {
    logMsg(kWarn, kOrigin, "Removed %s, left by an interrupted write", removed.c_str());
  }
  // items_ is not cleared, so a second initialize merges the file over what is already held.
  std::lock_guard lock(itemsLock_);
  for (const std::string& line : splitLines(content)) {
    ParsedLine parsed = parseLine(line);
    if (!parsed.isItem) continue;
    logItemAdded(kOrigin, parsed.key, parsed.value);
    // Assigning by key makes a later line for the same key win.
    items_[parsed.key] = std::move(parsed.value);
  }
  return 0;
}

// Returns a copy taken under the lock; a missing key gives the empty text.
std::string Configurator::getItem(std::string_view key) {
  std::lock_guard lock(itemsLock_);
  auto found = items_.find(std::string(key));
  return found != items_.end() ? found->second : std::string();
}

int Configurator::setItem(std::string_view key, std::string_view value, bool persist) {
  constexpr const char* kOrigin = "Configurator::setItem";
  // validateItem is virtual, so in a standaloneCfg an unknown key is rejected here before anything
  // changes.
  if (const int valid = validateItem(key, value); valid != 0) return valid;
  bool isNewKey;
  {
    std::lock_guard lock(itemsLock_);
    // try_emplace tells a new key apart from an existing one. The new-key flag later decides
    // between appending a line and replacing one.
    auto [position, inserted] = items_.try_emplace(std::string(key));
    isNewKey = inserted;
    // An unchanged value is neither reassigned nor logged.
    if (inserted || position->second != value) {
      position->second = value;
      logItemAdded(kOrigin, key, value);
    }
  }
  // From here on the in-memory value is already set, so a failure below leaves memory and file
  // different.
  if (!persist) return 0;
  if (fileName_.empty()) {
    logMsg(kError, kOrigin, "No Config File specified");
    return -1;
  }
  if (!fitsOneLine(key, value)) {
    logMsg(kError, kOrigin, "Key or value does not fit on one line of %s", fileName_.c_str());
    return -1;
  }
  const std::string line = std::string(key) + "=" + std::string(value);
  // A new key is appended as its own line at the end of the file. A known key has every line
  // bearing it replaced in place.
  if (isNewKey) return rewriteFile({}, {}, {line});
  return rewriteFile({{std::string(key), std::string(value)}}, {}, {});
}

int Configurator::removeItem(std::string_view key) {
  {
    std::lock_guard lock(itemsLock_);
    auto found = items_.find(std::string(key));
    // A missing key fails before the file is read.
    if (found == items_.end()) {
      logMsg(kError, "Configurator::removeItem", "%.*s not found in configuration item list",
             static_cast<int>(key.size()), key.data());
      return -1;
    }
    items_.erase(found);
  }
  // Without a file name removal is memory-only and counts as success. With one, the file is always
  // rewritten; there is no persist flag.
  if (fileName_.empty()) return 0;
  return rewriteFile({}, {std::string(key)}, {});
}

int Configurator::removeFilteredItems(std::string_view filter) {
  KeyedTextList found;
  // No matching key is an error, like removeItem on a missing key.
  if (getFilteredConfigData(found, filter) == 0) {
    logMsg(kError, "Configurator::removeFilteredItems", "%.*s not found in configuration item list",
           static_cast<int>(filter.size()), filter.data());
    return -1;
  }
  std::vector<std::string> removed;
  {
    std::lock_guard lock(itemsLock_);
    for (const auto& entry : found) {
      // getFilteredConfigData strips the filter from each key, so the full key is rebuilt as
      // filter plus suffix before erasing.
      removed.push_back(std::string(filter) + entry.first);
      items_.erase(removed.back());
    }
  }
  if (fileName_.empty()) return 0;
  return rewriteFile({}, removed, {});
}

// The base Configurator accepts every pair.
int Configurator::validateItem(std::string_view, std::string_view) {
  return 0;
}

std::optional<KeyedTextList> Configurator::getItems() {
  std::lock_guard lock(itemsLock_);
  return items_;
}

// out is not cleared, so the returned count includes entries it held before. Example: with filter
// "script.", key "script.a.path" lands as "a.path".
int Configurator::getFilteredConfigData(KeyedTextList& out, std::string_view filter) {
  std::lock_guard lock(itemsLock_);
  for (const auto& [key, value] : items_) {
    if (filter == "_GLOBAL_") {
      if (key.find('.') == std::string::npos) out[key] = value;
    } else if (key.starts_with(filter)) {
      out[key.substr(filter.size())] = value;
    }
  }
  return static_cast<int>(out.size());
}

// This engine stores no encrypted form; the encrypted accessors pass straight to the plain ones.
std::string Configurator::getEncryptedItem(std::string_view key) {
  return getItem(key);
}

int Configurator::setEncryptedItem(std::string_view key, std::string_view value, bool persist) {
  return setItem(key, value, persist);
}

// Does nothing and reports success; this engine keeps settings only through setItem.
int Configurator::writeItem(std::string_view, std::string_view, bool) {
  return 0;
}

int Configurator::rewriteFile(const KeyedTextList& replaced, const std::vector<std::string>& removed,
                              const std::vector<std::string>& appended) {
  // fileLock_ is separate from itemsLock_, so readers of items_ are not blocked while the file is
  // rewritten. Concurrent rewrites run one after another.
  std::lock_guard lock(fileLock_);
  std::string content;
  std::string error;
  // The current file is re-read rather than regenerated from items_, so lines and comments written
  // by others survive.
  if (!readFileContent(fileName_, content, error)) {
    logMsg(kError, "Configurator::rewriteFile", "Error opening file %s\n", fileName_.c_str());
    return -1;
  }
  std::string rewritten;
  for (const std::string& line : splitLines(content)) {
    const ParsedLine parsed = parseLine(line);
    if (parsed.isItem && std::find(removed.begin(), removed.end(), parsed.key) != removed.end()) continue;
    auto replacement = parsed.isItem ? replaced.find(parsed.key) : replaced.end();
    if (replacement != replaced.end()) {
      // The rebuilt line loses its original spacing; a kept comment is re-attached after one
      // blank.
      rewritten += parsed.key + "=" + replacement->second;
      if (!parsed.comment.empty()) rewritten += " " + parsed.comment;
    } else {
      rewritten += line;
    }
    // Every output line ends in a bare line feed, so CRLF files become LF files once rewritten.
    rewritten += '\n';
  }
  for (const std::string& line : appended) rewritten += line + '\n';
  // When nothing changed, for example replacing a key that has no line in the file, nothing is
  // written.
  if (rewritten == content) return 0;  // the file already says so
  if (!replaceFileContent(fileName_, rewritten, error)) {
    logMsg(kError, "Configurator::rewriteFile", "Error opening file: %s, Error = %s", fileName_.c_str(), error.c_str());
    return -1;
  }
  return 0;
}

int standaloneCfg::validateItem(std::string_view key, std::string_view value) {
  // rap_port is set by the start-up itself (its default), so it must be accepted too.
  // clang-format off
  static constexpr std::array<std::string_view, 22> kKnownKeys = {
      "rap_host", "rap_port", "rap_timeout", "rap_deny_selfsigned", "rap_cert_file", "rap_userid",
      "rap_password", "script_resource_host", "script_resource_port", "script_library_path", "loglevel",
      "log_level", "log_audit_target", "log_publish_directory", "log_publish_level", "log_max_file_storage",
      "log_auto_flush", "log_flush_chunk_size", "log_buffer_size", "script_clib_path", "script_directory",
      "config_file_path"};
  // clang-format on
  static constexpr std::array<std::string_view, 7> kLevelNames = {"trace", "debug", "info", "warn",
                                                                  "error", "audit", "force"};
  // Level names are compared in lower case, so "INFO" passes and "verbose" fails.
  if (key == "loglevel" || key == "log_level") {
    const std::string level = toLower(value);
    return std::find(kLevelNames.begin(), kLevelNames.end(), level) != kLevelNames.end() ? 0 : -1;
  }
  if (key.starts_with("script.") || std::find(kKnownKeys.begin(), kKnownKeys.end(), key) != kKnownKeys.end()) {
    return 0;
  }
  // Names of configured scripts come from keys "script.<name>". Example: with "script.myjob" set,
  // "myjob.timeout" is accepted. Matching is by prefix, so "myjobx" is accepted as well.
  KeyedTextList scripts;
  getFilteredConfigData(scripts, "script.");
  for (const auto& entry : scripts) {
    if (key.starts_with(entry.first)) return 0;
  }
  return -1;
}

}  // namespace qrl
