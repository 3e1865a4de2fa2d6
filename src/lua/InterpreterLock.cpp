#include "lua/InterpreterLock.h"

#include <thread>

namespace qrl {

void InterpreterLock::relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

bool InterpreterLock::sleepUntilAcquired(const std::chrono::steady_clock::time_point* deadline) {
  std::unique_lock guard(sleepMutex_);
  // Announced before the last try: an unlock either comes after it and sees
  // a sleeper (and wakes one), or before it and the try succeeds.
  sleeping_.fetch_add(1);
  bool acquired = false;
  while (!(acquired = tryAcquire())) {
    const std::uint64_t seen = releases_;
    const auto released = [&] { return releases_ != seen; };
    if (deadline == nullptr) {
      released_.wait(guard, released);
    } else if (!released_.wait_until(guard, *deadline, released)) {
      // A release that came with the time-out is not lost: the lock is free.
      acquired = tryAcquire();
      break;
    }
  }
  sleeping_.fetch_sub(1);
  return acquired;
}

void InterpreterLock::unlock() {
  held_.store(false);
  if (sleeping_.load() == 0) return;
  {
    std::lock_guard guard(sleepMutex_);
    ++releases_;
  }
  released_.notify_one();
}

}  // namespace qrl
