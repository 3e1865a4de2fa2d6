#include "scripting/InterpreterLock.h"

namespace qrl {

void InterpreterLock::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  if (ticket == nowServing_) return;
  waiting_.fetch_add(1, std::memory_order_relaxed);
  turn_.wait(guard, [&] { return nowServing_ == ticket; });
  waiting_.fetch_sub(1, std::memory_order_relaxed);
}

void InterpreterLock::unlock() {
  std::unique_lock guard(mutex_);
  ++nowServing_;
  const bool wake = waiting_.load(std::memory_order_relaxed) > 0;
  guard.unlock();
  if (wake) turn_.notify_all();
}

bool InterpreterLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (nextTicket_ != nowServing_) return false;
  ++nextTicket_;
  return true;
}

void InterpreterLock::handOver() {
  unlock();
  lock();
}

}  // namespace qrl
