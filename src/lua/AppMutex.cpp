/*
 * A recursive lock owned by an OS thread. owner_ and depth_, guarded by mutex_, record the holder
 * and how many levels it holds. lock() waits on released_ until the owner is empty or the cancel
 * test answers true. unlock() and releaseDownTo() empty the owner at depth zero and wake every
 * waiter.
 */
#include "lua/AppMutex.h"

namespace qrl {

bool AppMutex::lock(const std::function<bool()>& cancelled) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock guard(mutex_);
  if (owner_ == self) {
    ++depth_;
    return true;
  }
  released_.wait(guard, [&] { return owner_ == std::thread::id() || cancelled(); });
  // The mutex still having an owner here means the wait ended through cancelled().
  if (owner_ != std::thread::id()) return false;
  owner_ = self;
  depth_ = 1;
  return true;
}

bool AppMutex::unlock() {
  std::unique_lock guard(mutex_);
  if (owner_ != std::this_thread::get_id()) return false;
  if (--depth_ > 0) return true;
  owner_ = std::thread::id();
  guard.unlock();
  released_.notify_all();
  return true;
}

int AppMutex::heldLevels() {
  std::lock_guard guard(mutex_);
  return owner_ == std::this_thread::get_id() ? depth_ : 0;
}

void AppMutex::releaseDownTo(int levels) {
  std::unique_lock guard(mutex_);
  if (owner_ != std::this_thread::get_id() || depth_ <= levels) return;
  depth_ = levels;
  if (depth_ > 0) return;
  owner_ = std::thread::id();
  guard.unlock();
  released_.notify_all();
}

void AppMutex::wakeUp() {
  // Taking the mutex orders the caller's state change before the waiters'
  // next look at their cancel condition.
  { std::lock_guard guard(mutex_); }
  released_.notify_all();
}

}  // namespace qrl

