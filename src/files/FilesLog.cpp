/*
 * Forwards log lines to a function that can be swapped at run time and is held in an atomic
 * pointer, so setting it and logging may happen on different threads.
 */
#include "files/FilesLog.h"

#include <atomic>

namespace qrl {
namespace {

std::atomic<FilesLogFunction> gLogFunction{nullptr};

}  // namespace

void setFilesLogFunction(FilesLogFunction function) {
  gLogFunction.store(function, std::memory_order_release);
}

void filesLog(int level, const char* origin, const char* format, ...) {
  const FilesLogFunction log = gLogFunction.load(std::memory_order_acquire);
  // Lines logged before a function is set, or after it is cleared, are dropped.
  if (log == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  log(level, origin, format, arguments);
  va_end(arguments);
}

}  // namespace qrl
