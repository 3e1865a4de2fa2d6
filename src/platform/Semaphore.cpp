#include "platform/Semaphore.h"

namespace qrl {

void Semaphore::post() {
  // Notifying under the lock lets a waiter destroy the semaphore as soon as
  // its wait returns.
  std::lock_guard lock(mutex_);
  ++count_;
  available_.notify_one();
}

bool Semaphore::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return count_ > 0; };
  if (timeout.count() < 0) {
    available_.wait(lock, ready);
  } else if (!available_.wait_for(lock, timeout, ready)) {
    return false;
  }
  --count_;
  return true;
}

bool Semaphore::tryWait() {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

}  // namespace qrl
