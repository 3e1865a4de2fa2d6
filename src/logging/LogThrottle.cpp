/*
 * Admits the first call and any call at least interval_ after the last admitted one; calls in
 * between are refused and counted.
 */
#include "logging/LogThrottle.h"

namespace qrl {

std::optional<unsigned long long> LogThrottle::admit() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard guard(lock_);
  if (last_ && now - *last_ < interval_) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  const unsigned long long held = held_;
  held_ = 0;
  return held;
}

}  // namespace qrl
