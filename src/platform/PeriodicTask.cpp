/*
 * Runs a function on its own Thread every interval until stop() signals the thread, which wakes
 * relax() at once.
 */
#include "platform/PeriodicTask.h"

#include <utility>

namespace qrl {

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> task)
    : interval_(interval), task_(std::move(task)) {}

PeriodicTask::~PeriodicTask() {
  stop();
}

void PeriodicTask::stop() {
  signal();
  join();
}

void PeriodicTask::execute() {
  while (!relax(interval_)) task_();
}

}  // namespace qrl
