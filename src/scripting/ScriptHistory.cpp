/*
 * Helpers for a script's history: reading a file's stamp without throwing, parsing the restart
 * property, and recording callback latencies in lock-free counters that a snapshot turns into
 * cumulative buckets.
 */
#include "scripting/ScriptHistory.h"

#include <algorithm>
#include <filesystem>

namespace qrl {

std::optional<FileStamp> fileStamp(const std::string& path) {
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  // The file clock's epoch is the library's own, so this number means something only next to
  // another stamp.
  return FileStamp(std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count(), size);
}

RestartPolicy restartPolicyOf(std::string_view property) {
  if (property == "on-failure") return RestartPolicy::kOnFailure;
  if (property == "always") return RestartPolicy::kAlways;
  return RestartPolicy::kNever;
}

void LatencyHistogram::record(std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // lower_bound puts a value equal to a bound into that bound's bucket. A 3 ms call lands at index
  // 3 (0.005), and anything over 2.5 s is counted in the total only.
  const auto bucket = std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin();
  if (bucket < static_cast<std::ptrdiff_t>(kBounds.size())) buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  // Negative durations add nothing to the sum.
  sumNanoseconds_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                            std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::snapshot() const {
  Snapshot out;
  // Buckets are cut to the count read first, so that no bucket exceeds the
  // total while records land.
  out.count = count_.load(std::memory_order_relaxed);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    out.cumulative[i] = std::min(running, out.count);
  }
  out.sumSeconds = static_cast<double>(sumNanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  return out;
}

}  // namespace qrl
