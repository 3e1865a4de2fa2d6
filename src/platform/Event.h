// Event: a flag that threads wait for.
//
// A manual-reset event stays set until reset(); an auto-reset event lets one
// waiter through per set() and clears itself again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qrl {

class Event {
 public:
  enum class Reset { Manual, Auto };
  explicit Event(Reset mode = Reset::Manual, bool initiallySet = false)
      : autoReset_(mode == Reset::Auto), set_(initiallySet) {}

  void set();
  void reset();
  bool isSet();
  // Waits until the event is set, at most `timeout` (negative: without
  // limit). Returns false when the time ran out.
  bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const bool autoReset_;
  bool set_;
};

}  // namespace qrl
