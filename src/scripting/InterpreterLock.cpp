#include "scripting/InterpreterLock.h"

#include <thread>

namespace qrl {

void InterpreterLock::relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

void InterpreterLock::sleepUntilAcquired() {
  std::unique_lock guard(sleepMutex_);
  // Announced before the last try: an unlock either comes after it and sees
  // a sleeper (and wakes one), or before it and the try succeeds.
  sleeping_.fetch_add(1);
  while (!tryAcquire()) {
    const std::uint64_t seen = releases_;
    released_.wait(guard, [&] { return releases_ != seen; });
  }
  sleeping_.fetch_sub(1);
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
