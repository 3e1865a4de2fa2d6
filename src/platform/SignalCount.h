// SignalCount: a count of signals that threads sleep on until it moves on or
// a deadline passes.
//
// Built for thousands of threads that each sleep a long time and are
// signalled rarely (a stop): a sleep that runs to its deadline takes no lock
// and wakes nobody, so it costs its thread one wake-up and nothing more.
// signal() wakes every sleeper.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qrl {

class SignalCount {
 public:
  SignalCount() = default;
  SignalCount(const SignalCount&) = delete;
  SignalCount& operator=(const SignalCount&) = delete;

  // The signals so far (it wraps around after 2^32 of them).
  std::uint32_t value() const { return count_.load(std::memory_order_acquire); }
  // Counts a signal and wakes every thread in waitUntil().
  void signal();
  // Sleeps until value() differs from `seen` (at once if it does already) or
  // until `deadline` of the monotonic clock (never earlier). True when the
  // count moved on.
  bool waitUntil(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  std::atomic<std::uint32_t> count_{0};
};

}  // namespace qrl
