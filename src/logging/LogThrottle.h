// LogThrottle: lets one log line of a kind through per interval, so that a flood of refused
// requests or connections cannot fill the log files and rotate their history away.
//
//   static LogThrottle refusals;
//   if (const auto held = refusals.admit()) {
//     if (*held > 0) logMsg(kWarn, origin, "%llu more ... since the last report", *held);
//     logMsg(kWarn, origin, "...");
//   }
//
// Any thread may call admit().
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace qrl {

class LogThrottle {
 public:
  static constexpr std::chrono::seconds kDefaultInterval{10};

  explicit LogThrottle(std::chrono::steady_clock::duration interval = kDefaultInterval) : interval_(interval) {}

  // Nothing while the line is held back; otherwise how many lines were held back since the
  // last one that was let through.
  std::optional<unsigned long long> admit();

 private:
  std::mutex lock_;
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // guarded by lock_
  unsigned long long held_ = 0;                                // guarded by lock_
};

}  // namespace qrl
