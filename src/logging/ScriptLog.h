// ScriptLog: the newest log records of one script, kept in memory.
//
// Records come from the script's log modules, its print() and the host's own
// lines about it. The ring holds the newest kCapacity records; appending to
// a full ring drops the oldest one. Origins and messages are cut to
// kMaxOriginBytes and kMaxMessageBytes (a cut message ends in "..."), so a
// ring stays small whatever a script logs. Any thread may append and read
// at once.
//
// The process-wide counters (records appended, records dropped from full
// rings) feed the metrics.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qrl {

struct ScriptLogRecord {
  int level = 0;
  std::int64_t unixMillis = 0;
  std::string origin;
  std::string message;
};

class ScriptLog {
 public:
  static constexpr std::size_t kCapacity = 500;
  static constexpr std::size_t kMaxOriginBytes = 256;
  static constexpr std::size_t kMaxMessageBytes = 4096;

  void append(int level, std::string_view origin, std::string_view message);
  // Appends a record with its time given.
  void append(ScriptLogRecord record);
  // The records newer than `sinceUnixMillis` (all: 0 or less), oldest first.
  std::vector<ScriptLogRecord> records(std::int64_t sinceUnixMillis = 0) const;

  // Over all rings of the process.
  static std::uint64_t appendedTotal() { return appended_.load(std::memory_order_relaxed); }
  static std::uint64_t droppedTotal() { return dropped_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex lock_;
  std::deque<ScriptLogRecord> records_;  // guarded by lock_

  static inline std::atomic<std::uint64_t> appended_{0};
  static inline std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace qrl
