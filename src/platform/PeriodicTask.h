// PeriodicTask: runs a function every `interval` on a thread of its own.
//
// The first run comes one interval after start(). stop() (and the
// destructor) wakes the thread at once, waits for a run in progress to end
// and returns; the function does not run again after that.
#pragma once

#include <chrono>
#include <functional>

#include "platform/Thread.h"

namespace qrl {

class PeriodicTask : private Thread {
 public:
  PeriodicTask(std::chrono::milliseconds interval, std::function<void()> task);
  ~PeriodicTask() override;

  // False when the thread could not be started.
  bool start() { return Thread::start(); }
  void stop();

 protected:
  void execute() override;

 private:
  const std::chrono::milliseconds interval_;
  const std::function<void()> task_;
};

}  // namespace qrl
