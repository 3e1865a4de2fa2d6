#include "logging/Logger.h"

#include <sys/syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "files/Directory.h"
#include "platform/DateTime.h"

namespace qrl {
namespace {

constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "AUDIT", "FORCE"};
constexpr std::size_t kFileBufferSize = 64 * 1024;
constexpr std::int64_t kIdleFlushMillis = 1000;
constexpr std::string_view kCutMark = "...\n";

// The process's logger lives in static storage so that a thread that loaded
// the pointer just before destroyInstance() still finds a valid object.
logger& singletonStorage() {
  static logger storage;
  return storage;
}
std::atomic<logger*> singleton{nullptr};
std::atomic<bool> singletonRetired{false};
std::mutex singletonLock;

int syslogPriority(int level) {
  switch (level) {
    case kWarn: return LOG_WARNING;
    case kError: return LOG_ERR;
    case kAudit:
    case kForce: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

std::string programFileName() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "quorlane";
  return fileNamePart(std::string_view(path, static_cast<std::size_t>(length)));
}

// Formats into `out`, at most `limit` characters.
void formatInto(std::string& out, std::size_t limit, const char* format, va_list arguments) {
  char stackBuffer[512];
  va_list copy;
  va_copy(copy, arguments);
  const int needed = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
  va_end(copy);
  if (needed < 0) {
    out.clear();
    return;
  }
  const auto length = std::min(static_cast<std::size_t>(needed), limit);
  if (static_cast<std::size_t>(needed) < sizeof stackBuffer) {
    out.assign(stackBuffer, length);
    return;
  }
  out.resize(static_cast<std::size_t>(needed) + 1);
  std::vsnprintf(out.data(), out.size(), format, arguments);
  out.resize(length);
}

}  // namespace

const char* levelName(int level) {
  return (level >= kTrace && level <= kForce) ? kLevelNames[level] : "UNKNOWN";
}

int levelFromString(std::string_view name) {
  for (int level = kTrace; level <= kForce; ++level) {
    if (name == kLevelNames[level]) return level;
  }
  return kWarn;
}

logger::logger() {
  setProcessName("");
}

logger::~logger() {
  stop();
}

logger* logger::getInstance() {
  if (logger* existing = singleton.load(std::memory_order_acquire)) return existing;
  std::lock_guard lock(singletonLock);
  if (singletonRetired) return nullptr;
  if (singleton.load() == nullptr) {
    logger& created = singletonStorage();
    if (!created.start()) return nullptr;
    singleton.store(&created, std::memory_order_release);
  }
  return singleton.load();
}

logger* logger::instance() {
  return singleton.load(std::memory_order_acquire);
}

void logger::destroyInstance() {
  std::lock_guard lock(singletonLock);
  logger* existing = singleton.exchange(nullptr);
  singletonRetired = true;
  if (existing != nullptr) existing->stop();
}

void logger::stop() {
  if (!isStarted() || isFinished()) {
    std::lock_guard lock(fileLock_);
    closeFile();
    return;
  }
  signal();
  logMessage quit;
  quit.id = logMessage::kQuitMessage;
  queue_.push(std::move(quit));
  join();
  std::lock_guard lock(fileLock_);
  closeFile();
  fileEnabled_ = false;
  if (eventLogMode_) ::closelog();
}

void logger::log(int level, const char* origin, const char* timestamp, const char* format, ...) {
  if (!isQueued(level)) return;
  va_list arguments;
  va_start(arguments, format);
  vlog(level, origin, timestamp, format, arguments);
  va_end(arguments);
}

void logger::vlog(int level, const char* origin, const char* timestamp, const char* format, va_list arguments) {
  if (!isQueued(level)) return;
  logMessage message;
  message.level = level;
  message.origin = origin != nullptr ? origin : "";
  message.timestamp = timestamp != nullptr ? std::string(timestamp) : logTimestampNow();
  formatInto(message.content, bufferSize_ - 1, format, arguments);
  post(std::move(message));
}

void logger::logWithTimestamp(int level, std::string_view origin, std::string_view timestamp,
                              std::string_view content) {
  if (!isQueued(level)) return;
  logMessage message;
  message.level = level;
  message.origin = origin;
  message.timestamp = timestamp;
  message.content = content.substr(0, bufferSize_ - 1);
  post(std::move(message));
}

void logger::logHttpRequest(std::string_view clientAddress, std::string_view requestLine, int status,
                            std::int64_t bytesSent, std::string_view referer, int sequenceNumber) {
  const int level = httpLogLevel_;
  if (!isQueued(level)) return;
  const std::time_t now = std::time(nullptr);
  const int offset = localUtcOffsetMinutes(now);
  const int magnitude = offset < 0 ? -offset : offset;
  char origin[40];
  std::snprintf(origin, sizeof origin, "[%c%02d%02d] HTTP Server", offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  const std::string bytes = bytesSent < 0 ? std::string("-") : std::to_string(bytesSent);
  const std::string_view shownReferer = referer.empty() ? std::string_view("-") : referer;
  const std::string timestamp = formatTime("%d/%b/%Y:%H:%M:%S", now, false);
  log(level, origin, timestamp.c_str(), "%.*s - SeqId %d - \"%.*s\" %d %s \"%.*s\"\n",
      static_cast<int>(clientAddress.size()), clientAddress.data(), sequenceNumber,
      static_cast<int>(requestLine.size()), requestLine.data(), status, bytes.c_str(),
      static_cast<int>(shownReferer.size()), shownReferer.data());
}

void logger::post(logMessage message) {
  queue_.push(std::move(message));
}

bool logger::sync() {
  if (!isStarted() || isFinished()) return false;
  std::uint64_t ticket;
  {
    std::lock_guard lock(syncLock_);
    ticket = ++syncRequested_;
  }
  logMessage marker;
  marker.id = logMessage::kSyncMessage;
  queue_.push(std::move(marker));
  std::unique_lock lock(syncLock_);
  while (syncCompleted_ < ticket) {
    if (isFinished()) return false;
    syncDone_.wait_for(lock, std::chrono::milliseconds(100));
  }
  return true;
}

void logger::setBufferSize(std::uint32_t size) {
  if (size != 0) bufferSize_ = size;
}

void logger::setMaxFileStorage(std::uint32_t bytes) {
  maxFileStorage_ = bytes;
}

void logger::setFlushChunkSize(std::uint32_t bytes) {
  flushChunkSize_ = bytes;
}

void logger::setProcessName(std::string_view name) {
  std::lock_guard lock(fileLock_);
  processName_ = name.empty() ? std::string("unknown_process") : std::string(name);
  fileName1_ = processName_ + "_log1.log";
  fileName2_ = processName_ + "_log2.log";
}

void logger::setEventLog(bool on) {
  eventLogMode_ = on;
  if (on) {
    static const std::string ident = programFileName();
    ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  }
}

void logger::execute() {
  std::deque<logMessage> batch;
  for (;;) {
    queue_.popAll(batch, std::chrono::milliseconds(kIdleFlushMillis));
    for (const logMessage& message : batch) {
      if (message.id == logMessage::kQuitMessage) return;
      if (message.id == logMessage::kSyncMessage) {
        {
          std::lock_guard lock(fileLock_);
          if (file_ != nullptr) std::fflush(file_);
        }
        std::lock_guard lock(syncLock_);
        ++syncCompleted_;
        syncDone_.notify_all();
        continue;
      }
      writeRecord(message);
    }
    batch.clear();
    // Standard output is often a pipe (a service manager's journal): lines
    // must not wait in its buffer.
    std::fflush(stdout);
    {
      std::lock_guard lock(fileLock_);
      if (autoFlush_ && bytesWritten_ > bytesAtLastFlush_ && currentUnixMillis() - lastFlushTime_ > kIdleFlushMillis) {
        flushFile();
      }
    }
    if (isSignaled()) return;
  }
}

std::size_t logger::formatLine(const logMessage& message) {
  const std::size_t capacity = bufferSize_;
  lineBuffer_.resize(capacity);
  const int needed = std::snprintf(lineBuffer_.data(), capacity, "[%-5s] %s %s: %s\n", levelName(message.level),
                                   message.timestamp.c_str(), message.origin.c_str(), message.content.c_str());
  if (needed < 0) return 0;
  if (static_cast<std::size_t>(needed) < capacity) return static_cast<std::size_t>(needed);
  const std::size_t length = capacity - 1;
  if (length >= kCutMark.size()) kCutMark.copy(lineBuffer_.data() + length - kCutMark.size(), kCutMark.size());
  return length;
}

void logger::writeRecord(const logMessage& message) {
  {
    std::lock_guard lock(fileLock_);
    const std::size_t length = formatLine(message);
    if (message.level >= consoleLevel_) {
      if (eventLogMode_) {
        ::syslog(syslogPriority(message.level), "%s: %s", message.origin.c_str(), message.content.c_str());
      } else {
        std::fwrite(lineBuffer_.data(), 1, length, stdout);
      }
    }
    if (fileEnabled_ && message.level >= fileLevel_ && (file_ != nullptr || openFile("a"))) {
      std::fwrite(lineBuffer_.data(), 1, length, file_);
      bytesWritten_ += length;
      if (autoFlush_ && bytesWritten_ > nextFlushAt_) flushFile();
    }
  }
  if (message.level >= kAudit) {
    std::lock_guard lock(auditLock_);
    if (audit_.isActive()) {
      audit_.publish(levelName(message.level), message.timestamp, message.origin, message.content, autoFlush_);
    }
  }
}

void logger::setAuditPublishTarget(std::string_view target) {
  std::string error;
  AuditTarget::Change change;
  {
    std::lock_guard lock(auditLock_);
    change = audit_.setTarget(target, error);
  }
  if (change == AuditTarget::Change::Failed) {
    std::lock_guard lock(fileLock_);
    writeDirect(kError, "logger::setAuditPublishTarget", error);
  }
}

void logger::writeDirect(int level, const char* origin, const std::string& content) {
  logMessage message;
  message.level = level;
  message.origin = origin;
  message.timestamp = logTimestampNow();
  message.content = content;
  const std::size_t length = formatLine(message);
  std::fwrite(lineBuffer_.data(), 1, length, stdout);
  std::fflush(stdout);
}

std::string logger::currentFilePath() const {
  return joinPath(logDirectory_, secondFileCurrent_ ? fileName2_ : fileName1_);
}

bool logger::openFile(const char* mode) {
  file_ = std::fopen(currentFilePath().c_str(), mode);
  if (file_ == nullptr) return false;
  std::setvbuf(file_, nullptr, _IOFBF, kFileBufferSize);
  return true;
}

void logger::closeFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void logger::flushFile() {
  if (!fileEnabled_) return;
  if (file_ != nullptr || openFile("a")) std::fflush(file_);
  nextFlushAt_ = bytesWritten_ + flushChunkSize_;
  lastFlushTime_ = currentUnixMillis();
  bytesAtLastFlush_ = bytesWritten_;
  rotateFiles();
}

void logger::rotateFiles() {
  if (!fileEnabled_ || bytesWritten_ <= maxFileStorage_ / 2) return;
  closeFile();
  secondFileCurrent_ = !secondFileCurrent_;
  bytesWritten_ = 0;
  bytesAtLastFlush_ = 0;
  nextFlushAt_ = flushChunkSize_;
  // Empty the new current file now; the next write reopens it for appending.
  if (!openFile("w")) {
    fileEnabled_ = false;
    writeDirect(kError, "logger::rotateFiles", "Error rotating log files");
    return;
  }
  closeFile();
}

void logger::setLogPublishDirectory(std::string_view directory) {
  std::lock_guard lock(fileLock_);
  if (file_ != nullptr) std::fflush(file_);
  closeFile();
  fileEnabled_ = false;
  logDirectory_ = fixPath(directory, true);

  const Directory logFolder(logDirectory_);
  FileInfo first;
  FileInfo second;
  const bool hasFirst = logFolder.getFileInfo(fileName1_, first) == 0;
  const bool hasSecond = logFolder.getFileInfo(fileName2_, second) == 0;
  secondFileCurrent_ = hasSecond && (!hasFirst || second.lastModified > first.lastModified);
  bytesWritten_ = static_cast<std::uint64_t>(secondFileCurrent_ ? second.size : (hasFirst ? first.size : 0));
  bytesAtLastFlush_ = bytesWritten_;
  nextFlushAt_ = bytesWritten_ + flushChunkSize_;

  if (!openFile("a")) {
    std::printf("#### ERROR: logger::setLogPublishDirectory Error: %s: %s\n", currentFilePath().c_str(),
                std::strerror(errno));
    std::fflush(stdout);
    return;
  }
  fileEnabled_ = true;
}

void logMsg(int level, const char* origin, const char* format, ...) {
  logger* instance = logger::instance();
  if (instance == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  instance->vlog(level, origin, nullptr, format, arguments);
  va_end(arguments);
}

void vlogMsg(int level, const char* origin, const char* format, va_list arguments) {
  if (logger* instance = logger::instance()) instance->vlog(level, origin, nullptr, format, arguments);
}

}  // namespace qrl
