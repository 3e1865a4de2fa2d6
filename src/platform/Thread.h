// Thread: a joinable (or self-deleting) worker thread with a stop signal.
//
// A subclass puts its body in execute(). signal() asks the body to stop: it
// sets the "signaled" flag and posts the relax semaphore, so a body that
// sleeps in relax() wakes at once. isFinished() becomes true after execute()
// and cleanup() have returned.
//
// Ownership: the owner of a joinable thread must join() it before deleting
// the object (the base destructor cannot stop a body that still uses the
// derived part). A thread started with startDetached() deletes itself when
// its body has finished; nobody may touch it after that.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>

#include "platform/Semaphore.h"

namespace qrl {

// The time left until `deadline`, rounded up to whole milliseconds; 0 once
// it has passed. For the waits that take a time-out.
inline std::chrono::milliseconds millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  return deadline > now ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now) : std::chrono::milliseconds(0);
}

class Thread {
 public:
  // stackSize 0 keeps the system's default stack size.
  explicit Thread(std::size_t stackSize = 0);
  virtual ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the body. Returns false when the thread could not be created or
  // was already started.
  bool start();
  // Starts the body; the object deletes itself after cleanup(). On failure
  // the object is deleted at once and false is returned.
  bool startDetached();

  void signal();
  bool isSignaled() const { return signaled_.load(std::memory_order_acquire); }
  bool isFinished() const { return finished_.load(std::memory_order_acquire); }
  bool isStarted() const { return started_; }

  // Waits until the thread has finished, at most `timeout`; true when finished.
  bool waitFinished(std::chrono::milliseconds timeout);
  // Waits for the body to end and releases the thread. Safe to call twice or
  // on a thread that never started.
  void join();

 protected:
  virtual void execute() = 0;
  virtual void cleanup() {}

  // Sleeps up to `timeout` or until signal(); true when the thread is signaled.
  bool relax(std::chrono::milliseconds timeout);

 private:
  static void* trampoline(void* self);
  bool launch();

  std::size_t stackSize_;
  pthread_t handle_{};
  bool started_ = false;
  bool joined_ = false;
  bool selfDeleting_ = false;
  std::atomic<bool> signaled_{false};
  std::atomic<bool> finished_{false};
  Semaphore relaxSemaphore_;
  Semaphore finishedSemaphore_;
};

}  // namespace qrl
