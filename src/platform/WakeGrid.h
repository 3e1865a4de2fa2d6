// Deadlines of long waits moved onto a shared grid of the monotonic clock.
//
// Thousands of threads that each wake once a second cost far more when their
// wake-ups are spread over the second than when they fall on a few instants:
// every separate timer expiry may wake a processor from idle, while timers
// that expire together are handled in one interrupt. Rounding a long wait's
// deadline up to the next grid line lets such waits share their expiries.
// The wait never ends early; it ends at most 1/20 of its length, and never
// more than 50 ms, after its deadline. Waits shorter than 200 ms keep their
// deadline exactly.
#pragma once

#include <chrono>

namespace qrl {

// The grid for a wait of `length`: none (zero) below 200 ms, 10 ms up to a
// second, 50 ms from a second on.
constexpr std::chrono::milliseconds wakeGridFor(std::chrono::milliseconds length) {
  using std::chrono::milliseconds;
  if (length >= milliseconds(1000)) return milliseconds(50);
  if (length >= milliseconds(200)) return milliseconds(10);
  return milliseconds(0);
}

// `due` rounded up to the grid of a wait of `length` (unchanged when it is
// on a grid line already, or when the wait is short).
inline std::chrono::steady_clock::time_point coalescedDeadline(std::chrono::steady_clock::time_point due,
                                                               std::chrono::milliseconds length) {
  using Duration = std::chrono::steady_clock::duration;
  const Duration grid = std::chrono::duration_cast<Duration>(wakeGridFor(length));
  if (grid == Duration::zero()) return due;
  const Duration sinceEpoch = due.time_since_epoch();
  Duration rounded = sinceEpoch / grid * grid;
  if (rounded < sinceEpoch) rounded += grid;
  return std::chrono::steady_clock::time_point(rounded);
}

}  // namespace qrl
