// Semaphore: a counting semaphore whose wait can time out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qrl {

class Semaphore {
 public:
  explicit Semaphore(unsigned initial = 0) : count_(initial) {}

  void post();
  // Takes one unit, waiting at most `timeout` (negative: without limit).
  // Returns false when the time ran out.
  bool wait(std::chrono::milliseconds timeout);
  // Takes one unit if one is available now.
  bool tryWait();

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  unsigned count_;
};

}  // namespace qrl
