// The registry's supervision of its scripts: restarts by restart policy, and
// the scripts' figures for the metrics.
#include <algorithm>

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

void ScriptResource::applyRestartPolicy(const std::string& name, const KeyedTextList& properties) {
  const auto entry = properties.find("restart");
  historyOf(name)->policy = restartPolicyOf(entry == properties.end() ? std::string_view() : entry->second);
}

void ScriptResource::superviseScripts() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> due;
  {
    std::lock_guard guard(registryLock_);
    if (stopping_.load(std::memory_order_acquire)) return;
    for (const auto& [name, proxy] : scripts_) {
      const auto entry = histories_.find(name);
      if (entry == histories_.end() || entry->second->policy == RestartPolicy::kNever) continue;
      ScriptHistory& history = *entry->second;
      if (history.nextRestart) {
        if (*history.nextRestart <= now) due.push_back(name);
        continue;
      }
      if (proxy->getStatus() != "Finished") continue;
      if (history.policy == RestartPolicy::kOnFailure && !proxy->getFailure()) continue;
      if (now - history.startedAt >= ScriptHistory::kStableRun) history.backoff = ScriptHistory::kFirstBackoff;
      history.nextRestart = now + history.backoff;
      history.nextRestartUnixMillis = currentUnixMillis() + history.backoff.count();
      const auto wait = std::chrono::duration_cast<std::chrono::seconds>(history.backoff).count();
      history.log->append(kInfo, kOrigin,
                          "Restart in " + std::to_string(wait) + " s (restart = " + policyName(history.policy) + ")");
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
    entry->second->nextRestart.reset();
    entry->second->nextRestartUnixMillis.reset();
  }
}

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
  const int code = restartScript(name, file, properties, message);
  if (code == 200) return true;
  logMsg(kError, kOrigin, "Could not restart script %s: %s", name.c_str(), message.c_str());
  history->log->append(kError, kOrigin, "Restart refused: " + message);
  return false;
}

}  // namespace qrl
