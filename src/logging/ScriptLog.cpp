/*
 * Keeps one bounded deque of records per script under a mutex, cutting origin and message before
 * taking the lock; a full ring drops its oldest record and counts it in the process-wide dropped
 * total. Readers get a copy of the tail newer than a given time.
 */
#include "logging/ScriptLog.h"

#include <algorithm>

#include "platform/DateTime.h"

namespace qrl {

void ScriptLog::append(int level, std::string_view origin, std::string_view message) {
  // One byte over the limit is kept so the record overload still sees a too-long message and adds
  // "...".
  append(ScriptLogRecord{level, currentUnixMillis(), std::string(origin.substr(0, kMaxOriginBytes)),
                         std::string(message.substr(0, kMaxMessageBytes + 1))});
}

void ScriptLog::append(ScriptLogRecord record) {
  if (record.origin.size() > kMaxOriginBytes) record.origin.resize(kMaxOriginBytes);
  if (record.message.size() > kMaxMessageBytes) {
    // Example: 5000 bytes arrive as 4097, become 4093 plus "...", exactly 4096.
    record.message.resize(kMaxMessageBytes - 3);
    record.message.append("...");
  }
  appended_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard hold(lock_);
  if (records_.size() == kCapacity) {
    records_.pop_front();
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  records_.push_back(std::move(record));
}

std::vector<ScriptLogRecord> ScriptLog::records(std::int64_t sinceUnixMillis) const {
  std::lock_guard hold(lock_);
  // Times only grow along the ring (but for a clock step back), so the
  // newer records are a tail of it.
  const auto first = std::find_if(records_.rbegin(), records_.rend(), [sinceUnixMillis](const ScriptLogRecord& record) {
                       return record.unixMillis <= sinceUnixMillis;
                     }).base();
  return {first, records_.end()};
}

}  // namespace qrl
