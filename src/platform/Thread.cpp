/*
 * Wraps a pthread around the virtual execute(): launch() creates it, and trampoline runs execute()
 * and cleanup(), then either deletes a detached object or marks it finished and posts
 * finishedSemaphore_. signal() and relax() share a flag and a semaphore so that a sleeping body
 * wakes at once.
 */
#include "platform/Thread.h"

#include <cassert>

namespace qrl {

Thread::Thread(std::size_t stackSize) : stackSize_(stackSize) {}

Thread::~Thread() {
  // A joinable thread must have been joined by its owner (see header); joining
  // here still keeps the process from leaking the thread handle.
  if (started_ && !selfDeleting_) join();
}

bool Thread::start() {
  if (started_) return false;
  return launch();
}

bool Thread::startDetached() {
  if (started_) return false;
  selfDeleting_ = true;
  // No thread exists that could delete the object, so it is deleted here; the caller must not
  // touch it after false.
  if (!launch()) {
    delete this;
    return false;
  }
  return true;
}

bool Thread::launch() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  if (stackSize_ > 0) pthread_attr_setstacksize(&attributes, stackSize_);
  if (selfDeleting_) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Set before pthread_create so that it already holds when the body runs; reset if creation
  // fails.
  started_ = true;
  const int rc = pthread_create(&handle_, &attributes, &Thread::trampoline, this);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    started_ = false;
    return false;
  }
  return true;
}

void* Thread::trampoline(void* self) {
  auto* thread = static_cast<Thread*>(self);
  thread->execute();
  thread->cleanup();
  // A detached object is deleted here, and nothing of it is touched after the delete.
  if (thread->selfDeleting_) {
    delete thread;
    return nullptr;
  }
  thread->finished_.store(true, std::memory_order_release);
  thread->finishedSemaphore_.post();
  return nullptr;
}

void Thread::signal() {
  signaled_.store(true, std::memory_order_release);
  relaxSemaphore_.post();
}

bool Thread::relax(std::chrono::milliseconds timeout) {
  // signal() posts only one unit; once a relax() has taken it, this check keeps every later call
  // returning at once.
  if (isSignaled()) return true;
  relaxSemaphore_.wait(timeout);
  return isSignaled();
}

bool Thread::waitFinished(std::chrono::milliseconds timeout) {
  if (!started_ || isFinished()) return true;
  if (!finishedSemaphore_.wait(timeout)) return false;
  finishedSemaphore_.post();  // later waiters see it too
  return true;
}

void Thread::join() {
  assert(!selfDeleting_);
  // Returns at once for a thread that never started or was already joined.
  if (!started_ || joined_) return;
  pthread_join(handle_, nullptr);
  joined_ = true;
}

}  // namespace qrl
