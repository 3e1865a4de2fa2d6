// InterpreterLock: the lock of one Lua universe (a parent state and every Lua
// thread made from it).
//
// Every thread that touches the universe holds the lock; module functions
// give it up around blocking work. It is not recursive. The lock is mostly
// held for microseconds by one of many threads (a script and its HTTP
// callbacks), so a thread that finds it taken spins briefly before it
// sleeps, and a running thread may take a lock that was just released
// while others sleep: handing the lock to a sleeping thread at every
// release would cost a wake-up per request. handOver() still lets a waiter
// in before the caller goes on, so a script looping in Lua cannot keep its
// callbacks out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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
  // registered as a waiter (so hasWaiters() is true) and before it waits.
  template <typename OnWait>
  void lock(OnWait&& onWait);
  // Like lock(onWait), but gives up at `deadline`: false when the lock was
  // not taken by then.
  template <typename OnWait>
  bool lockUntil(std::chrono::steady_clock::time_point deadline, OnWait&& onWait);
  void unlock();
  // True while some thread waits for the lock. Cheap; read without the lock.
  bool hasWaiters() const { return waiting_.load(std::memory_order_relaxed) > 0; }
  // Called by the holder: when threads wait, lets one of them have the lock
  // first, then takes it back (with lock(onWait)).
  template <typename OnWait>
  void handOver(OnWait&& onWait);

  // Over every lock of the process: the time threads spent waiting for a
  // lock that was taken.
  static std::uint64_t waitNanosecondsTotal() { return waitNanoseconds_.load(std::memory_order_relaxed); }

 private:
  // Tries of the lock before a waiter sleeps (up to some tens of
  // microseconds): a holder preempted in the middle of a short callback is
  // usually back that soon, and a waiter that sleeps costs two context
  // switches.
  static constexpr int kSpins = 1000;

  // Takes the lock when it is free.
  bool tryAcquire() {
    bool expected = false;
    return !held_.load() && held_.compare_exchange_strong(expected, true);
  }
  // lock(onWait) with a deadline (none: no limit); false when it passed first.
  template <typename OnWait>
  bool acquire(const std::chrono::steady_clock::time_point* deadline, OnWait& onWait);
  // Sleeps until the lock is taken, or until `deadline` (none: no limit);
  // false when the deadline passed first.
  bool sleepUntilAcquired(const std::chrono::steady_clock::time_point* deadline);
  static void relaxCpu();

  std::atomic<bool> held_{false};
  std::atomic<std::uint64_t> acquisitions_{0};  // times the lock was taken
  std::atomic<int> waiting_{0};                 // threads spinning or sleeping in lock()
  std::atomic<int> sleeping_{0};                // threads about to sleep or sleeping
  std::mutex sleepMutex_;
  std::condition_variable released_;
  std::uint64_t releases_ = 0;  // guarded by sleepMutex_: unlocks seen by sleepers

  static inline std::atomic<std::uint64_t> waitNanoseconds_{0};
};

template <typename OnWait>
void InterpreterLock::lock(OnWait&& onWait) {
  acquire(nullptr, onWait);
}

template <typename OnWait>
bool InterpreterLock::lockUntil(std::chrono::steady_clock::time_point deadline, OnWait&& onWait) {
  return acquire(&deadline, onWait);
}

template <typename OnWait>
bool InterpreterLock::acquire(const std::chrono::steady_clock::time_point* deadline, OnWait& onWait) {
  if (!tryAcquire()) {
    const auto waitStart = std::chrono::steady_clock::now();
    waiting_.fetch_add(1, std::memory_order_relaxed);
    onWait();
    bool acquired = false;
    for (int spin = 0; spin < kSpins && !(acquired = tryAcquire()); ++spin) relaxCpu();
    if (!acquired) acquired = sleepUntilAcquired(deadline);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    const auto waited = std::chrono::steady_clock::now() - waitStart;
    waitNanoseconds_.fetch_add(static_cast<std::uint64_t>(waited.count()), std::memory_order_relaxed);
    if (!acquired) return false;
  }
  acquisitions_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

template <typename OnWait>
void InterpreterLock::handOver(OnWait&& onWait) {
  const std::uint64_t before = acquisitions_.load(std::memory_order_relaxed);
  unlock();
  while (hasWaiters() && acquisitions_.load(std::memory_order_relaxed) == before) std::this_thread::yield();
  lock(onWait);
}

}  // namespace qrl
