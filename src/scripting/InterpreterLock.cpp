#include "scripting/InterpreterLock.h"

namespace qrl {

void InterpreterLock::unlock() {
  std::unique_lock guard(mutex_);
  ++nowServing_;
  const bool wake = waiting_.load(std::memory_order_relaxed) > 0;
  guard.unlock();
  if (wake) turn_.notify_all();
}

}  // namespace qrl
