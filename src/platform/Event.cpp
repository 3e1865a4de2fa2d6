#include "platform/Event.h"

namespace qrl {

void Event::set() {
  // Notifying under the lock lets a waiter destroy the event as soon as its
  // wait returns.
  std::lock_guard lock(mutex_);
  set_ = true;
  if (autoReset_) {
    changed_.notify_one();
  } else {
    changed_.notify_all();
  }
}

void Event::reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::isSet() {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto isSetNow = [this] { return set_; };
  if (timeout.count() < 0) {
    changed_.wait(lock, isSetNow);
  } else if (!changed_.wait_for(lock, timeout, isSetNow)) {
    return false;
  }
  if (autoReset_) set_ = false;
  return true;
}

}  // namespace qrl
