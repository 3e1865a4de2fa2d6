// RequestCounts: answered requests by handler and status class, for the
// metrics. Counting is a relaxed atomic increment; any thread may count and
// read at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qrl {

class RequestCounts {
 public:
  // The handlers' paths; every path that none of the others starts is "/".
  static constexpr std::array<std::string_view, 6> kHandlers = {"/",           "/health",        "/metrics",
                                                                "/properties", "/scriptcontrol", "/scripts"};
  // Status classes 1xx to 5xx.
  static constexpr int kClasses = 5;

  // Counts a request for `segments` answered with `status` (ignored outside
  // 100..599).
  void record(const std::vector<std::string>& segments, int status);
  std::uint64_t count(std::size_t handler, int statusClass) const {
    return counts_[handler][statusClass - 1].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::array<std::atomic<std::uint64_t>, kClasses>, kHandlers.size()> counts_{};
};

}  // namespace qrl
