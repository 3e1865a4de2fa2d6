// ScriptHistory: what the registry keeps about a script name across the
// script's runs: its log, its callback latencies and its restarts.
//
// The registry makes one when a script of that name is first prepared and
// forgets it when the script is removed. The log and the counters may be
// used from any thread; the restart schedule is the registry's, under its
// lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logging/ScriptLog.h"
#include "scripting/ScriptError.h"

namespace qrl {

// Callback run times in cumulative buckets (Prometheus style).
class LatencyHistogram {
 public:
  static constexpr std::array<double, 10> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.5, 2.5};

  void record(std::chrono::nanoseconds elapsed);

  struct Snapshot {
    std::array<std::uint64_t, kBounds.size()> cumulative{};  // at or below each bound
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size()> buckets_{};  // per bucket, not cumulative
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sumNanoseconds_{0};
};

// When a persisted script that has ended is started again: never, after it
// failed (ended with an error) or whenever it ended. The script property
// "restart" chooses: "on-failure", "always", anything else never.
enum class RestartPolicy { kNever, kOnFailure, kAlways };
RestartPolicy restartPolicyOf(std::string_view property);

// A file's modification time (nanoseconds) and size.
using FileStamp = std::pair<std::int64_t, std::uintmax_t>;
// Nothing when the file cannot be read.
std::optional<FileStamp> fileStamp(const std::string& path);

struct ScriptHistory {
  static constexpr std::chrono::seconds kFirstBackoff{1};
  static constexpr std::chrono::seconds kLongestBackoff{60};
  // A run at least this long starts the back-off afresh.
  static constexpr std::chrono::seconds kStableRun{60};

  const std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
  LatencyHistogram callbacks;
  std::atomic<std::uint64_t> restarts{0};

  // Guarded by the registry's lock.
  RestartPolicy policy = RestartPolicy::kNever;
  std::chrono::steady_clock::time_point startedAt{};
  std::chrono::milliseconds backoff = kFirstBackoff;
  std::optional<std::chrono::steady_clock::time_point> nextRestart;
  std::optional<std::int64_t> nextRestartUnixMillis;
  // The running script is being removed or replaced: not to be restarted.
  bool removing = false;
  // Why the newest change of the script's file was not loaded.
  std::optional<ScriptError> reloadFailure;
  // The modification time and size of the file the running script was
  // loaded from, so that a write of the same file is not taken for a change.
  std::optional<FileStamp> loadedFile;
};

}  // namespace qrl
