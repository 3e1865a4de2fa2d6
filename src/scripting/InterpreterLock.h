// InterpreterLock: the lock of one Lua universe (a parent state and every Lua
// thread made from it).
//
// Every thread that touches the universe holds the lock; module functions
// give it up around blocking work. The lock is fair: threads get it in the
// order they asked for it, so handOver() really lets waiting threads in
// before the caller continues. It is not recursive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qrl {

class InterpreterLock {
 public:
  InterpreterLock() = default;
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

  void lock() {
    lock([] {});
  }
  // Like lock(); when the lock is taken, `onWait` runs once the caller is
  // registered as a waiter (so hasWaiters() is true) and before it sleeps.
  template <typename OnWait>
  void lock(OnWait&& onWait);
  void unlock();
  // True while some thread waits for the lock. Cheap; read without the lock.
  bool hasWaiters() const { return waiting_.load(std::memory_order_relaxed) > 0; }
  // Called by the holder: lets every thread that is waiting now have its
  // turn, then takes the lock back (with lock(onWait)).
  template <typename OnWait>
  void handOver(OnWait&& onWait) {
    unlock();
    lock(onWait);
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;  // guarded by mutex_
  std::uint64_t nowServing_ = 0;  // guarded by mutex_
  std::atomic<int> waiting_{0};   // changed under mutex_
};

template <typename OnWait>
void InterpreterLock::lock(OnWait&& onWait) {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  if (ticket == nowServing_) return;
  waiting_.fetch_add(1, std::memory_order_relaxed);
  guard.unlock();
  onWait();
  guard.lock();
  turn_.wait(guard, [&] { return nowServing_ == ticket; });
  waiting_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace qrl
