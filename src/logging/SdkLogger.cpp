/*
 * Keeps one process-wide record with the threshold, the output function, the verbose flag and a
 * shared message buffer. sdkLog formats into that buffer under the record's mutex and calls the
 * output function while still holding it, so output calls never overlap. The setters store into
 * atomics without the lock.
 */
#include "logging/SdkLogger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/DateTime.h"

namespace qrl {
namespace {

constexpr std::size_t kMessageCapacity = 4096;
// At three characters per byte the hex text stays at 4092 characters, inside the 4096-byte message
// buffer.
constexpr std::size_t kMaxHexBytes = 1364;

void printToConsole(int level, const char* timestamp, const char* message) {
  // "%-5s" pads the level name to five characters.
  std::printf("[%-5s] %s: %s\n", sdkLevelName(level), timestamp, message);
}

struct SdkLoggerRecord {
  // 3 is WARN in this logger's numbering.
  std::atomic<int> level{3};
  std::atomic<SdkLogFunction> output{&printToConsole};
  std::atomic<bool> verbose{false};
  std::mutex lock;
  // Shared by all callers and guarded by lock; the text passed to the output function is valid
  // only during that call.
  char message[kMessageCapacity];
};

SdkLoggerRecord& record() {
  static SdkLoggerRecord instance;
  return instance;
}

}  // namespace

const char* sdkLevelName(int level) {
  static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FORCE", "AUDIT"};
  return (level >= 0 && level <= 6) ? kNames[level] : "UNKNOWN";
}

void sdkLog(int level, const char* format, ...) {
  SdkLoggerRecord& state = record();
  // The threshold is checked before locking, so dropped records cost no formatting.
  if (level < state.level) return;
  std::lock_guard lock(state.lock);
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(state.message, sizeof state.message, format, arguments);
  va_end(arguments);
  char timestamp[81];
  formatLogTimestamp(currentUnixMillis(), timestamp, sizeof timestamp);
  // The output function runs with state.lock held, so it must not call sdkLog itself.
  state.output.load()(level, timestamp, state.message);
}

void sdkLogHex(const unsigned char* bytes, std::size_t length, const char* prefix) {
  SdkLoggerRecord& state = record();
  if (!state.verbose || state.level != 0) return;
  if (length > kMaxHexBytes) length = kMaxHexBytes;
  char text[kMaxHexBytes * 3 + 1];
  // Each call writes "XX " and a terminator into four bytes; the next call overwrites that
  // terminator.
  for (std::size_t i = 0; i < length; ++i) std::snprintf(text + i * 3, 4, "%02X ", bytes[i]);
  text[length * 3] = '\0';
  sdkLog(0, "%s%s", prefix != nullptr ? prefix : "", text);
}

int sdkSetLogFunction(SdkLogFunction function) {
  // A null function restores the default console printer.
  record().output = function != nullptr ? function : &printToConsole;
  return 0;
}

int sdkSetLogLevel(int level) {
  record().level = level;
  return 0;
}

int sdkLogLevel() {
  return record().level;
}

void sdkSetVerbose(bool on) {
  record().verbose = on;
}

}  // namespace qrl
