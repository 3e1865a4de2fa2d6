// ScriptRegistry: the script registry's operations as the REST handlers and
// the script modules call them.
//
// ScriptResource (scripting/ScriptResource.h) implements it. The handlers
// are given the registry when the start-up makes them; a script's modules
// find it through the script's universe (LuaUniverse::registry()).
//
// Every operation returns an HTTP-style code (200, 202, 400, 404, 409, 500)
// and, where it has one, a message; none throws. Any thread may call them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/ScriptLog.h"
#include "platform/KeyedTextList.h"
#include "scripting/ScriptError.h"
#include "scripting/ScriptHistory.h"

namespace qrl {

// One script as the script list shows it. Files are relative to the script
// directory.
struct ScriptSummary {
  std::string status;
  std::string result;
  std::string file;
  bool persisted = false;              // started from a file, listed in the configuration
  std::optional<ScriptError> failure;  // how the script failed, or why its changed file was refused
  std::uint64_t restarts = 0;          // by its restart policy
  std::optional<std::int64_t> nextRestartUnixMillis;
};

// One script as the metrics show it.
struct ScriptMetrics {
  std::string name;
  std::string status;
  std::uint64_t restarts = 0;
  LatencyHistogram::Snapshot callbacks;
};

class ScriptRegistry {
 public:
  virtual ~ScriptRegistry() = default;

  virtual int addScript(const std::string& name, const std::string& file, const KeyedTextList& properties,
                        std::string& message, const std::string& content) = 0;
  virtual int updateScript(const std::string& name, const std::string& file, const KeyedTextList& properties,
                           std::string& message, const std::string& content) = 0;
  virtual int restartScript(const std::string& name, const std::string& file, const KeyedTextList& properties,
                            std::string& message) = 0;
  // Persisted scripts only.
  virtual int removeScript(const std::string& name, std::string& message, bool deleteFile) = 0;
  // Removes the content scripts that have finished.
  virtual int cleanupFinishedScripts(std::string& message) = 0;

  // Name to status of every script.
  virtual int getScriptList(KeyedTextList& out) = 0;
  virtual int getScriptStatus(const std::string& name, std::string& out) = 0;
  virtual int getScriptResult(const std::string& name, std::string& out) = 0;
  // Everything the script list shows of one script. 200, 404, 500.
  virtual int describeScript(const std::string& name, ScriptSummary& out) = 0;
  // The script's file; without `fullPath`, relative to the script directory.
  virtual int getScriptFilename(const std::string& name, std::string& out, bool fullPath) = 0;
  // The script's own log; nullptr when no script has that name.
  virtual std::shared_ptr<const ScriptLog> scriptLog(const std::string& name) = 0;
  // The persisted properties, also written to the configuration.
  virtual int getScriptProperties(const std::string& name, KeyedTextList& out, std::string& message) = 0;
  virtual int getScriptProperty(const std::string& name, const std::string& property, std::string& out) = 0;
  virtual int setScriptProperties(const std::string& name, const KeyedTextList& properties, std::string& message) = 0;

  // Routes requests below "/scripts/" + scriptName + path to the script's
  // global function `callback`. 0, or -1 for an empty script name.
  virtual int registerScriptCallback(const std::string& scriptName, const std::string& path,
                                     const std::string& callback) = 0;
  // Calls the callback registered for the deepest prefix of `segments`
  // ("scripts", the script's name, ...) and returns its code; 404 when the
  // script or a callback is missing.
  virtual int executeScriptRequest(const std::string& scriptName, const std::string& method, HeaderMap& headers,
                                   const std::vector<std::string>& segments, const KeyedTextList& query,
                                   const KeyedTextList& post, std::string& body) = 0;

  // The figures of every listed script, by name.
  virtual std::vector<ScriptMetrics> scriptMetrics() = 0;
  // True once the registry has begun to stop its scripts.
  virtual bool stopping() const = 0;
};

}  // namespace qrl
