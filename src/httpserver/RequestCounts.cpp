/*
 * Counts each answered request in one relaxed atomic counter, chosen by its first path segment and
 * its status class.
 */
#include "httpserver/RequestCounts.h"

namespace qrl {

void RequestCounts::record(const std::vector<std::string>& segments, int status) {
  const int statusClass = status / 100;
  if (statusClass < 1 || statusClass > kClasses) return;
  std::size_t handler = 0;
  if (!segments.empty()) {
    for (std::size_t i = 1; i < kHandlers.size(); ++i) {
      // substr(1) drops the leading "/", so "scripts" matches "/scripts"; unmatched segments stay
      // at index 0.
      if (kHandlers[i].substr(1) == segments.front()) {
        handler = i;
        break;
      }
    }
  }
  counts_[handler][statusClass - 1].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qrl
