// AppMutex: the lock a script offers itself as cv_mutex.lock() / unlock().
//
// It serialises a script's main body against its own HTTP callbacks, which
// run on other threads. It belongs to an operating-system thread and is
// recursive: the owner may lock again and releases it after as many unlocks.
// Callers wait for it without holding their universe's interpreter lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qrl {

class AppMutex {
 public:
  // Takes the mutex for the calling thread. Gives up and returns false when
  // `cancelled` answers true while waiting (it is asked again after every
  // wakeUp()).
  bool lock(const std::function<bool()>& cancelled);
  // Releases one level; false when the calling thread does not own it.
  bool unlock();
  // The number of levels the calling thread holds (0 when it is no owner).
  int heldLevels();
  // Releases levels of the calling thread until it holds `levels`; used to
  // drop what a script or callback left locked when it ends.
  void releaseDownTo(int levels);
  // Makes waiting threads check their cancel condition again.
  void wakeUp();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id owner_;  // guarded by mutex_; empty id when free
  int depth_ = 0;          // guarded by mutex_
};

}  // namespace qrl
