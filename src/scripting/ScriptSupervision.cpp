// The registry's supervision of its scripts: restarts by restart policy,
// reloads of changed files, and the scripts' figures for the metrics.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/AtomicFile.h"
#include "logging/Logger.h"
#include "platform/DateTime.h"
#include "scripting/ScriptResource.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "ScriptResource::supervise";

const char* policyName(RestartPolicy policy) {
  return policy == RestartPolicy::kAlways ? "always" : "on-failure";
}

}  // namespace

// Hands each batch of changed file names from the watch to reloadChangedFiles(); when the watch
// cannot start it is dropped, and the scripts run unwatched.
void ScriptResource::startWatch() {
  watch_ = std::make_unique<DirectoryWatch>(scriptDirectory_,
                                            [this](const std::vector<std::string>& names) { reloadChangedFiles(names); });
  if (watch_->start()) {
    logMsg(kInfo, kOrigin, "Watching %s for changed scripts", scriptDirectory_.c_str());
  } else {
    logMsg(kError, kOrigin, "Could not watch %s for changed scripts: %s", scriptDirectory_.c_str(), std::strerror(errno));
    watch_.reset();
  }
}

// Matches each changed name against the persisted scripts by full path, so one file used by
// several scripts reloads each of them. Non-persisted scripts are not in scripts_ and are never
// reloaded. The matches are collected under registryLock_ and reloaded after it is released,
// because a reload stops and starts scripts.
void ScriptResource::reloadChangedFiles(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> changed;  // name, path
  {
    std::lock_guard guard(registryLock_);
    for (const std::string& file : names) {
      const std::string path = scriptPath(file);
      for (const auto& [name, proxy] : scripts_) {
        if (proxy->getFilename() != path) continue;
        const auto entry = histories_.find(name);
        // A write that leaves the file as the script loaded it (the file
        // written by an update that already restarted the script) is none.
        if (entry != histories_.end() && entry->second->loadedFile && entry->second->loadedFile == fileStamp(path)) {
          continue;
        }
        changed.emplace_back(name, path);
      }
    }
  }
  for (const auto& [name, path] : changed) {
    // Checked before each reload so that a stop in progress is not met by scripts started anew.
    if (stopping_.load(std::memory_order_acquire)) return;
    reloadScript(name, path);
  }
}

// Reads the file and compiles it before anything else, so only a file that compiles reaches
// replaceScript(). A name without a history is no longer known, and nothing happens.
void ScriptResource::reloadScript(const std::string& name, const std::string& path) {
  std::string content;
  std::string error;
  if (!readFileContent(path, content, error)) {
    logMsg(kError, kOrigin, "Script %s was not reloaded: %s", name.c_str(), error.c_str());
    return;
  }
  std::shared_ptr<ScriptHistory> history;
  {
    std::lock_guard guard(registryLock_);
    const auto entry = histories_.find(name);
    if (entry == histories_.end()) return;
    history = entry->second;
  }
  // The running script is kept; the failure is logged in both logs and stored as the history's
  // reloadFailure under registryLock_, which guards the histories.
  if (!compiles(content, path, error)) {
    ScriptError failure = describeLuaError(error, path);
    failure.file = shortPath(failure.file);
    const std::string located = failure.file + ":" + std::to_string(failure.line) + ": " + failure.message;
    logMsg(kError, kOrigin, "The changed file of script %s was not loaded: %s", name.c_str(), located.c_str());
    history->log->append(kError, kOrigin, "The changed file was not loaded: " + located);
    std::lock_guard guard(registryLock_);
    history->reloadFailure = std::move(failure);
    return;
  }
  KeyedTextList properties;
  std::string message;
  // The persisted properties are read back as they stand now; a script removed meanwhile answers
  // 404, and the reload ends there.
  if (getScriptProperties(name, properties, message) != 200) return;
  logMsg(kInfo, kOrigin, "Reloading script %s: its file changed", name.c_str());
  history->log->append(kInfo, kOrigin, "Reloading: the file changed");
  // The file is passed relative to the script directory, with empty content so that the file is
  // loaded, and with onlyWhileListed, so that a removal made meanwhile is not undone.
  if (replaceScript("restartScript", name, shortPath(path), properties, message, "", true) != 200) {
    logMsg(kError, kOrigin, "Could not reload script %s: %s", name.c_str(), message.c_str());
    history->log->append(kError, kOrigin, "Reload failed: " + message);
  }
}

// Pairs each listed script with its history under the lock, then reads status, restarts and
// callbacks outside it. A script without a history keeps the restart and callback figures
// emplace_back gave it. The result is sorted by name.
std::vector<ScriptMetrics> ScriptResource::scriptMetrics() {
  std::vector<std::pair<ProxyPtr, std::shared_ptr<ScriptHistory>>> listed;
  {
    std::lock_guard guard(registryLock_);
    for (const ProxyList* list : {&scripts_, &nonPersistedScripts_}) {
      for (const auto& [name, proxy] : *list) {
        const auto entry = histories_.find(name);
        listed.emplace_back(proxy, entry == histories_.end() ? nullptr : entry->second);
      }
    }
  }
  std::vector<ScriptMetrics> out;
  out.reserve(listed.size());
  for (const auto& [proxy, history] : listed) {
    ScriptMetrics& script = out.emplace_back();
    script.name = proxy->getName();
    script.status = proxy->getStatus();
    if (history) {
      script.restarts = history->restarts.load(std::memory_order_relaxed);
      script.callbacks = history->callbacks.snapshot();
    }
  }
  std::sort(out.begin(), out.end(), [](const ScriptMetrics& a, const ScriptMetrics& b) { return a.name < b.name; });
  return out;
}

// Only ever adds to restartable_: a name whose policy is set back to kNever is pruned later by
// superviseScripts().
void ScriptResource::applyRestartPolicy(const std::string& name, const KeyedTextList& properties) {
  const auto entry = properties.find("restart");
  const RestartPolicy policy = restartPolicyOf(entry == properties.end() ? std::string_view() : entry->second);
  historyOf(name)->policy = policy;
  if (policy != RestartPolicy::kNever) restartable_.insert(name);
}

// First pass, under the lock: prunes restartable_, schedules a restart for each finished script
// its policy covers, and collects those whose time has come. Second pass, without the lock:
// restarts them.
void ScriptResource::superviseScripts() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> due;
  {
    std::lock_guard guard(registryLock_);
    if (stopping_.load(std::memory_order_acquire)) return;
    for (auto candidate = restartable_.begin(); candidate != restartable_.end();) {
      const std::string& name = *candidate;
      const auto entry = histories_.find(name);
      if (entry == histories_.end() || entry->second->policy == RestartPolicy::kNever) {
        candidate = restartable_.erase(candidate);
        continue;
      }
      ++candidate;
      const auto listed = scripts_.find(name);
      if (listed == scripts_.end() || entry->second->removing) continue;
      const ProxyPtr& proxy = listed->second;
      ScriptHistory& history = *entry->second;
      // A script with a restart scheduled only waits for it; its back-off is not doubled again
      // until the schedule is cleared.
      if (history.nextRestart) {
        if (*history.nextRestart <= now) due.push_back(name);
        continue;
      }
      if (proxy->getStatus() != "Finished") continue;
      if (history.policy == RestartPolicy::kOnFailure && !proxy->getFailure()) continue;
      // With the 1 s first back-off and 60 s cap the header gives, the waits run 1, 2, 4, 8, 16,
      // 32, then 60 s (min of 64 and 60). A run of at least kStableRun starts again at 1 s.
      if (now - history.startedAt >= ScriptHistory::kStableRun) history.backoff = ScriptHistory::kFirstBackoff;
      history.nextRestart = now + history.backoff;
      // The same moment in Unix milliseconds, for callers that show when the restart comes.
      history.nextRestartUnixMillis = currentUnixMillis() + history.backoff.count();
      const auto wait = std::chrono::duration_cast<std::chrono::seconds>(history.backoff).count();
      history.log->append(kInfo, kOrigin,
                          "Restart in " + std::to_string(wait) + " s (restart = " + policyName(history.policy) + ")");
      // Doubled after the log line, so the logged wait is the one just scheduled and the doubled
      // value serves the next restart.
      history.backoff = std::min<std::chrono::milliseconds>(history.backoff * 2, ScriptHistory::kLongestBackoff);
    }
  }
  for (const std::string& name : due) {
    if (stopping_.load(std::memory_order_acquire)) return;
    if (restartByPolicy(name)) continue;
    std::lock_guard guard(registryLock_);
    const auto entry = histories_.find(name);
    if (entry == histories_.end()) continue;
    // Counted as a short run, so that the next try waits longer.
    entry->second->startedAt = std::chrono::steady_clock::now();
    // Clearing the schedule lets a later pass see the old script, still listed and finished, and
    // schedule the next try with the doubled back-off.
    entry->second->nextRestart.reset();
    entry->second->nextRestartUnixMillis.reset();
  }
}

// Takes the file, relative to the script directory, and the persisted properties through the
// public operations, so that the restart uses them as they are now. The counter rises before the
// attempt, so refused tries are counted too.
bool ScriptResource::restartByPolicy(const std::string& name) {
  std::string file;
  KeyedTextList properties;
  std::string message;
  if (getScriptFilename(name, file, false) != 200 || getScriptProperties(name, properties, message) != 200) {
    return false;
  }
  std::shared_ptr<ScriptHistory> history;
  {
    std::lock_guard guard(registryLock_);
    const auto entry = histories_.find(name);
    if (entry == histories_.end()) return false;
    history = entry->second;
  }
  const std::uint64_t count = history->restarts.fetch_add(1, std::memory_order_relaxed) + 1;
  logMsg(kInfo, kOrigin, "Restarting script %s (restart %llu)", name.c_str(), static_cast<unsigned long long>(count));
  history->log->append(kInfo, kOrigin, "Restarting (restart " + std::to_string(count) + ")");
  const int code = replaceScript("restartScript", name, file, properties, message, "", true);
  if (code == 200) return true;
  logMsg(kError, kOrigin, "Could not restart script %s: %s", name.c_str(), message.c_str());
  history->log->append(kError, kOrigin, "Restart refused: " + message);
  return false;
}

}  // namespace qrl
