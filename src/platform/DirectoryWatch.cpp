/*
 * Watches one directory with inotify on a thread of its own, gathering written file names until
 * the directory has been quiet for kSettleTime and then handing them to the callback. An eventfd
 * that stop() writes breaks the poll so the thread returns; the two descriptors are closed only
 * after the thread is joined.
 */
#include "platform/DirectoryWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace qrl {

DirectoryWatch::DirectoryWatch(std::string directory, std::function<void(const std::vector<std::string>&)> changed)
    : directory_(std::move(directory)), changed_(std::move(changed)) {}

DirectoryWatch::~DirectoryWatch() {
  stop();
}

bool DirectoryWatch::start() {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wakeUp_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const bool watching = inotify_ >= 0 && wakeUp_ >= 0 &&
                        ::inotify_add_watch(inotify_, directory_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) >= 0;
  if (watching && Thread::start()) return true;
  // On any failure both descriptors are closed and set to -1, so a later stop() returns at once.
  for (int* descriptor : {&inotify_, &wakeUp_}) {
    if (*descriptor >= 0) ::close(*descriptor);
    *descriptor = -1;
  }
  return false;
}

void DirectoryWatch::stop() {
  // Nothing was started, or stop() already ran; a second call does nothing.
  if (wakeUp_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeUp_, &one, sizeof one);
  join();
  ::close(inotify_);
  ::close(wakeUp_);
  inotify_ = wakeUp_ = -1;
}

void DirectoryWatch::execute() {
  std::vector<std::string> pending;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    pollfd descriptors[2] = {{inotify_, POLLIN, 0}, {wakeUp_, POLLIN, 0}};
    // Waits without limit until something changes, then for quiet.
    const int timeout = pending.empty() ? -1 : static_cast<int>(kSettleTime.count());
    const int ready = ::poll(descriptors, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    // The wake-up is tested before any report, so names still pending when stop() is called are
    // not reported.
    if (descriptors[1].revents != 0) return;
    // A time-out can only come with names pending, since otherwise the wait has no limit.
    if (ready == 0) {
      changed_(pending);
      pending.clear();
      continue;
    }
    if ((descriptors[0].revents & POLLIN) == 0) continue;
    ssize_t length;
    // Reads until the non-blocking descriptor runs dry, so one poll wake-up takes every queued
    // event.
    while ((length = ::read(inotify_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Each record is the fixed header followed by len bytes of zero-padded name; the next
        // record starts right after.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || (event->mask & IN_ISDIR) != 0) continue;
        std::string name(event->name);
        if (std::find(pending.begin(), pending.end(), name) == pending.end()) pending.push_back(std::move(name));
      }
    }
  }
}

}  // namespace qrl
