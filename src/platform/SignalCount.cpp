#include "platform/SignalCount.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace qrl {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "the count must be a plain futex word");

// steady_clock is CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET measures absolute
// deadlines on.
timespec monotonicTimespec(std::chrono::steady_clock::time_point time) {
  const auto sinceEpoch = time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  return {static_cast<time_t>(seconds.count()),
          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count())};
}

std::uint32_t* word(const std::atomic<std::uint32_t>& count) {
  return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&count));
}

}  // namespace

void SignalCount::signal() {
  count_.fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, word(count_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool SignalCount::waitUntil(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) const {
  const timespec due = monotonicTimespec(deadline);
  while (value() == seen) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Returns at the deadline, on a wake-up, at once when the count moved on
    // before the kernel looked (EAGAIN), or on a signal handler (EINTR): the
    // loop tells them apart.
    syscall(SYS_futex, word(count_), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, &due, nullptr,
            FUTEX_BITSET_MATCH_ANY);
  }
  return true;
}

}  // namespace qrl
