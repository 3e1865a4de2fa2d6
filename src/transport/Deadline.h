// Deadline: the moment a wait must not pass, made from a time-out in
// milliseconds. A negative time-out never expires.
#pragma once

#include <chrono>

namespace qrl {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(int timeoutMs)
      : unlimited_(timeoutMs < 0), end_(Clock::now() + std::chrono::milliseconds(unlimited_ ? 0 : timeoutMs)) {}

  // Milliseconds left, rounded up (0 once expired), or -1 when unlimited: the
  // form poll() and the time-out parameters of this layer take.
  int remainingMs() const {
    if (unlimited_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }
  bool expired() const { return !unlimited_ && Clock::now() >= end_; }

 private:
  bool unlimited_;
  Clock::time_point end_;
};

}  // namespace qrl
