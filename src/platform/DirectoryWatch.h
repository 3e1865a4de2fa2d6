// DirectoryWatch: tells which files of one directory were written.
//
//   DirectoryWatch watch(directory, [](const std::vector<std::string>& names) { ... });
//   if (!watch.start()) ...;   // the directory cannot be watched
//
// A file counts as written when a writer closes it or when it is moved or
// renamed into the directory (as editors and atomic replacements do);
// subdirectories are not watched. Changes are collected until the
// directory has been quiet for kSettleTime, so that a file written in
// several steps is reported once; `changed` then gets the file names (no
// directory part, each once) on the watch's own thread. stop() (and the
// destructor) ends the thread at once and waits for a report in progress.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/Thread.h"

namespace qrl {

class DirectoryWatch : private Thread {
 public:
  static constexpr std::chrono::milliseconds kSettleTime{300};

  DirectoryWatch(std::string directory, std::function<void(const std::vector<std::string>&)> changed);
  ~DirectoryWatch() override;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // False (with nothing started) when the directory cannot be watched.
  bool start();
  void stop();

 protected:
  void execute() override;

 private:
  const std::string directory_;
  const std::function<void(const std::vector<std::string>&)> changed_;
  int inotify_ = -1;
  int wakeUp_ = -1;  // an eventfd that stop() signals
};

}  // namespace qrl
