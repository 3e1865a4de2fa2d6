/*
 * Formats each record on the caller's thread into a queue slot, and the logger thread (execute)
 * drains the queue, sending each line to stdout or syslog, to the current log file and, for AUDIT
 * and FORCE, to the audit target. Sync and quit requests travel through the same queue as marker
 * messages, so they take effect only after every record queued before them. File state (stream,
 * names, byte counts, flush thresholds) is shared between that thread and the setters under
 * fileLock_. The singleton is created lazily by getInstance and retired for good by
 * destroyInstance.
 */
#include "logging/Logger.h"

#include <sys/syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "files/Directory.h"
#include "platform/DateTime.h"

namespace qrl {
namespace {

// Indexed directly by level, so the order must match the level constants from kTrace to kForce.
constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "AUDIT", "FORCE"};
// The level names as log lines show them: padded to five characters.
constexpr std::size_t kLevelFieldWidth = 5;
// The eighth entry serves any level outside kTrace..kForce; assign picks it with index kForce + 1.
constexpr std::string_view kPaddedLevelNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ",
                                                  "ERROR", "AUDIT", "FORCE", "UNKNOWN"};
// Full buffering size that openFile sets on each log file stream.
constexpr std::size_t kFileBufferSize = 64 * 1024;
// Serves both as the wait for each queue drain in execute and as the age past which buffered file
// bytes are flushed when the thread is idle.
constexpr std::int64_t kIdleFlushMillis = 1000;
// Overwrites the last four characters of a line cut to the buffer limit, so a cut line still ends
// in a line end.
constexpr std::string_view kCutMark = "...\n";

// The process's logger lives in static storage so that a thread that loaded
// the pointer just before destroyInstance() still finds a valid object.
logger& singletonStorage() {
  // Constructed on first use and never destroyed before exit, so a pointer obtained before
  // retirement stays valid.
  static logger storage;
  return storage;
}
std::atomic<logger*> singleton{nullptr};
// Set once by destroyInstance; getInstance then refuses to create the logger again.
std::atomic<bool> singletonRetired{false};
// Serializes creation in getInstance with retirement in destroyInstance.
std::mutex singletonLock;

// TRACE, DEBUG, INFO and unknown levels all become LOG_INFO.
int syslogPriority(int level) {
  switch (level) {
    case kWarn: return LOG_WARNING;
    case kError: return LOG_ERR;
    case kAudit:
    case kForce: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

// Used as the syslog ident; "quorlane" when the executable path cannot be found.
std::string programFileName() {
  const std::string path = currentExecutablePath();
  return path.empty() ? std::string("quorlane") : fileNamePart(path);
}

// Formats into a per-thread buffer; the result stays valid until the
// thread's next call. At most `limit` characters.
std::string_view formatContent(std::size_t limit, const char* format, va_list arguments) {
  // Starts at 512 bytes and only grows, to the largest message this thread has formatted.
  thread_local std::string buffer(512, '\0');
  va_list copy;
  // The copy is consumed by the first pass, which leaves `arguments` unused for the second pass
  // when the buffer is too small.
  va_copy(copy, arguments);
  const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
  va_end(copy);
  // A format error gives empty content, and the record is still posted.
  if (needed < 0) return {};
  // Example: 700 characters needed with a 512-byte buffer: resize to 701 and format again, so the
  // buffer holds the whole text even when the view is cut shorter.
  if (static_cast<std::size_t>(needed) >= buffer.size()) {
    buffer.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
  }
  // With limit 4095 and 6000 characters formatted, the view covers the first 4095.
  return std::string_view(buffer.data(), std::min(static_cast<std::size_t>(needed), limit));
}

// Appends `text` with its control characters written as escapes (\n, \r,
// \t, \xHH), so that no logged text can begin a line of its own or hide the
// rest of one.
void appendEscaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Start of the run of plain bytes not yet copied; each run goes into the line with one append.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes 0x80 and above pass unchanged, so multibyte UTF-8 text is kept as it is.
    if (c >= 0x20 && c != 0x7F) continue;
    line.append(text.substr(plain, i - plain));
    switch (c) {
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default:
        // Any other control byte, such as 0x07, becomes "\x07".
        line += "\\x";
        line += kHex[c >> 4];
        line += kHex[c & 0xF];
    }
    plain = i + 1;
  }
  line.append(text.substr(plain));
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

// Builds the whole line here so the logger thread only writes it, recording each piece's offset
// and length for origin(), timestamp() and content().
void logMessage::assign(int recordLevel, std::string_view origin, std::string_view timestamp, std::string_view content,
                        std::size_t capacity) {
  // Queue slots are reused, so an id left from a sync or quit marker must be cleared or execute
  // would treat this record as a control message.
  id = 0;
  level = recordLevel;
  line.clear();
  // The 8 covers "[", "] ", " ", ": ", the kept content line end and the final line end; escapes
  // can still make the line grow past this.
  line.reserve(kLevelFieldWidth + timestamp.size() + origin.size() + content.size() + 8);
  line += '[';
  line += kPaddedLevelNames[(recordLevel >= kTrace && recordLevel <= kForce) ? recordLevel : kForce + 1];
  line += "] ";
  // Offsets are taken after escaping, so the accessors return the escaped text as it appears in
  // the line.
  timestampOffset = static_cast<std::uint32_t>(line.size());
  appendEscaped(line, timestamp);
  const std::size_t timestampSize = line.size() - timestampOffset;
  line += ' ';
  originOffset = static_cast<std::uint32_t>(line.size());
  appendEscaped(line, origin);
  const std::size_t originSize = line.size() - originOffset;
  line += ": ";
  contentOffset = static_cast<std::uint32_t>(line.size());
  // A content that ends a line keeps that line end: an empty line follows.
  const bool endsLine = content.ends_with('\n');
  // Only that final line end is kept literally: "done\n" gives "...: done" followed by an empty
  // line, while a "\n" inside the content becomes "\\n".
  appendEscaped(line, endsLine ? content.substr(0, content.size() - 1) : content);
  if (endsLine) line += '\n';
  // Includes the kept line end, if any.
  const std::size_t contentSize = line.size() - contentOffset;
  line += '\n';

  // Room is left for a terminator as in a C buffer of `capacity` bytes; a capacity of 0 empties
  // the line.
  const std::size_t limit = capacity > 0 ? capacity - 1 : 0;
  bool cut = false;
  // Example: capacity 4096 and a 5000-character line: cut to 4095, whose last four characters
  // become "...\n"; below four characters no mark is written.
  if (line.size() > limit) {
    line.resize(limit);
    if (limit >= kCutMark.size()) line.replace(limit - kCutMark.size(), kCutMark.size(), kCutMark);
    cut = true;
  }
  // Each piece ends where the line was cut, before the mark.
  const std::size_t usable = cut ? line.size() - std::min(line.size(), kCutMark.size()) : line.size();
  // A piece that starts beyond usable gets length 0; otherwise it is clamped, e.g. contentOffset
  // 30 with usable 4091 gives contentLength 4061.
  const auto fit = [usable](std::uint32_t offset, std::size_t length) {
    return static_cast<std::uint32_t>(offset >= usable ? 0 : std::min(length, usable - offset));
  };
  timestampLength = fit(timestampOffset, timestampSize);
  originLength = fit(originOffset, originSize);
  contentLength = fit(contentOffset, contentSize);
}

logger::logger() {
  // Gives the files their default names before any directory is set.
  setProcessName("");
}

logger::~logger() {
  stop();
}

logger* logger::getInstance() {
  // Fast path without the lock; the acquire pairs with the release store below, so a caller that
  // sees the pointer sees a started logger.
  if (logger* existing = singleton.load(std::memory_order_acquire)) return existing;
  std::lock_guard lock(singletonLock);
  if (singletonRetired) return nullptr;
  if (singleton.load() == nullptr) {
    logger& created = singletonStorage();
    // Nothing is published on failure, and the next call tries to start the same object again.
    if (!created.start()) return nullptr;
    singleton.store(&created, std::memory_order_release);
    // Only after publishing, so the file helpers' messages find a logger through logMsg's
    // instance() check.
    setFilesLogFunction(&vlogMsg);
  }
  return singleton.load();
}

logger* logger::instance() {
  // Never creates the logger: nullptr before the first getInstance and after destroyInstance.
  return singleton.load(std::memory_order_acquire);
}

void logger::destroyInstance() {
  std::lock_guard lock(singletonLock);
  // Cleared before stopping, so new callers stop posting; the object itself stays in static
  // storage.
  logger* existing = singleton.exchange(nullptr);
  singletonRetired = true;
  if (existing != nullptr) existing->stop();
}

void logger::stop() {
  // With no running thread there is nothing to end: only the file is closed.
  if (!isStarted() || isFinished()) {
    std::lock_guard lock(fileLock_);
    closeFile();
    return;
  }
  signal();
  // The quit marker is queued behind records already posted, so those are written before the
  // thread ends.
  postControl(logMessage::kQuitMessage);
  join();
  std::lock_guard lock(fileLock_);
  closeFile();
  fileEnabled_ = false;
  // Matches the openlog done by setEventLog.
  if (eventLogMode_) ::closelog();
}

void logger::log(int level, const char* origin, const char* timestamp, const char* format, ...) {
  // Checked before va_start so that records below both thresholds cost no formatting.
  if (!isQueued(level)) return;
  va_list arguments;
  va_start(arguments, format);
  vlog(level, origin, timestamp, format, arguments);
  va_end(arguments);
}

void logger::vlog(int level, const char* origin, const char* timestamp, const char* format, va_list arguments) {
  if (!isQueued(level)) return;
  // setBufferSize ignores 0, so bufferSize_ - 1 cannot wrap; the view points into this thread's
  // buffer, and post copies it into the slot before any later formatting.
  const std::string_view content = formatContent(bufferSize_ - 1, format, arguments);
  char now[48];
  if (timestamp == nullptr) {
    // The stack buffer `now` only has to live until post has copied the timestamp.
    formatLogTimestamp(currentUnixMillis(), now, sizeof now);
    timestamp = now;
  }
  // A null origin is logged as empty.
  post(level, origin != nullptr ? origin : "", timestamp, content);
}

void logger::logWithTimestamp(int level, std::string_view origin, std::string_view timestamp,
                              std::string_view content) {
  if (!isQueued(level)) return;
  // The content is not a format string: it is only cut to the buffer size.
  post(level, origin, timestamp, content.substr(0, bufferSize_ - 1));
}

void logger::logHttpRequest(std::string_view clientAddress, std::string_view requestLine, int status,
                            std::int64_t bytesSent, std::string_view referer, int sequenceNumber) {
  // Read once, so the threshold check and the record use the same level even if setHttpLogLevel
  // runs meanwhile.
  const int level = httpLogLevel_;
  if (!isQueued(level)) return;
  const std::time_t now = std::time(nullptr);
  const int offset = localUtcOffsetMinutes(now);
  const int magnitude = offset < 0 ? -offset : offset;
  char origin[40];
  // Example: an offset of 330 minutes gives "[+0530] HTTP Server", and -90 gives "[-0130] HTTP
  // Server".
  std::snprintf(origin, sizeof origin, "[%c%02d%02d] HTTP Server", offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  const std::string bytes = bytesSent < 0 ? std::string("-") : std::to_string(bytesSent);
  const std::string_view shownReferer = referer.empty() ? std::string_view("-") : referer;
  const std::string timestamp = formatTime("%d/%b/%Y:%H:%M:%S", now, false);
  // The views are passed with %.*s, so they need not end in a terminator.
  log(level, origin, timestamp.c_str(), "%.*s - SeqId %d - \"%.*s\" %d %s \"%.*s\"\n",
      static_cast<int>(clientAddress.size()), clientAddress.data(), sequenceNumber,
      static_cast<int>(requestLine.size()), requestLine.data(), status, bytes.c_str(),
      static_cast<int>(shownReferer.size()), shownReferer.data());
}

void logger::post(int level, std::string_view origin, std::string_view timestamp, std::string_view content) {
  // One read of the atomic so the whole slot is built against a single limit.
  const std::size_t capacity = bufferSize_;
  queue_.pushWith([&](logMessage& slot) { slot.assign(level, origin, timestamp, content, capacity); });
}

void logger::postControl(int id) {
  // Only the id is set; the slot's other fields are left as they were, and execute looks only at
  // the id for markers.
  queue_.pushWith([id](logMessage& slot) { slot.id = id; });
}

bool logger::sync() {
  // Without a running thread no marker would ever be answered.
  if (!isStarted() || isFinished()) return false;
  std::uint64_t ticket;
  {
    std::lock_guard lock(syncLock_);
    // Tickets count markers rather than naming them: markers are answered in queue order, and each
    // marker is queued after the records of every caller holding a lower ticket, so syncCompleted_
    // >= ticket means this caller's earlier records are written. Example: tickets 1 and 2 taken,
    // the marker posted second is answered first: completed becomes 1 and caller 1 may return.
    ticket = ++syncRequested_;
  }
  postControl(logMessage::kSyncMessage);
  std::unique_lock lock(syncLock_);
  while (syncCompleted_ < ticket) {
    if (isFinished()) return false;
    // The timed wait lets the loop notice a thread that has finished without answering and return
    // false.
    syncDone_.wait_for(lock, std::chrono::milliseconds(100));
  }
  return true;
}

void logger::completeSync() {
  {
    // The file lock is released before syncLock_ is taken, so the two are never held together
    // here.
    std::lock_guard lock(fileLock_);
    if (file_ != nullptr) std::fflush(file_);
  }
  std::lock_guard lock(syncLock_);
  ++syncCompleted_;
  syncDone_.notify_all();
}

void logger::setBufferSize(std::uint32_t size) {
  // 0 is ignored so that bufferSize_ - 1 in vlog and logWithTimestamp cannot wrap.
  if (size != 0) bufferSize_ = size;
}

void logger::setMaxFileStorage(std::uint32_t bytes) {
  // Takes effect at the next record's rotation check in writeRecord.
  maxFileStorage_ = bytes;
}

void logger::setFlushChunkSize(std::uint32_t bytes) {
  flushChunkSize_ = bytes;
}

void logger::setProcessName(std::string_view name) {
  // Under fileLock_ because the logger thread reads the names through currentFilePath; an already
  // open file is not renamed or reopened.
  std::lock_guard lock(fileLock_);
  processName_ = name.empty() ? std::string("unknown_process") : std::string(name);
  fileName1_ = processName_ + "_log1.log";
  fileName2_ = processName_ + "_log2.log";
}

void logger::setEventLog(bool on) {
  eventLogMode_ = on;
  if (on) {
    // Static so the string given to openlog stays alive while syslog keeps using it; it is
    // computed once, on the first enable.
    static const std::string ident = programFileName();
    ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  }
}

void logger::execute() {
  bool quit = false;
  while (!quit) {
    queue_.consumeAll(
        [this, &quit](logMessage& message) {
          // Once the quit marker is seen, the rest of the batch is skipped.
          if (quit) return;  // records behind the quit message are discarded
          switch (message.id) {
            case logMessage::kQuitMessage: quit = true; break;
            case logMessage::kSyncMessage: completeSync(); break;
            default: writeRecord(message);
          }
        },
        std::chrono::milliseconds(kIdleFlushMillis));
    // Standard output is often a pipe (a service manager's journal): lines
    // must not wait in its buffer.
    std::fflush(stdout);
    std::lock_guard lock(fileLock_);
    // Idle flush: with auto-flush on, bytes written since the last flush and more than a second
    // gone by, the file is flushed even though the chunk threshold was not reached.
    if (autoFlush_ && bytesWritten_ > bytesAtLastFlush_ && currentUnixMillis() - lastFlushTime_ > kIdleFlushMillis) {
      flushFile();
    }
  }
}

void logger::writeRecord(const logMessage& message) {
  recordsWritten_.fetch_add(1, std::memory_order_relaxed);
  {
    // Console output is also written under fileLock_, so it cannot interleave with writeDirect,
    // whose callers hold this lock.
    std::lock_guard lock(fileLock_);
    if (message.level >= consoleLevel_) {
      if (eventLogMode_) {
        const std::string_view origin = message.origin();
        const std::string_view content = message.content();
        ::syslog(syslogPriority(message.level), "%.*s: %.*s", static_cast<int>(origin.size()), origin.data(),
                 static_cast<int>(content.size()), content.data());
      } else {
        std::fwrite(message.line.data(), 1, message.line.size(), stdout);
      }
    }
    // fileEnabled_ is false with no publish directory and after a failed rotation.
    const bool toFile = fileEnabled_ && message.level >= fileLevel_;
    // The files alternate before a line would take the current one past its
    // half of the storage, so that together they never hold more.
    if (toFile && bytesWritten_ > 0 && bytesWritten_ + message.line.size() > maxFileStorage_ / 2) rotateFiles();
    // fileEnabled_ is tested again because rotateFiles clears it on failure; after a rotation
    // file_ is closed and reopened here for appending.
    if (toFile && fileEnabled_ && (file_ != nullptr || openFile("a"))) {
      // Only this thread writes the log file (under the file lock).
      fwrite_unlocked(message.line.data(), 1, message.line.size(), file_);
      bytesWritten_ += message.line.size();
      // With the default 16384-byte chunk, a flush happens once bytesWritten_ passes nextFlushAt_,
      // which flushFile then moves to bytesWritten_ + 16384.
      if (autoFlush_ && bytesWritten_ > nextFlushAt_) flushFile();
    }
  }
  // AUDIT and FORCE go to the audit target whatever the console and file levels are, under
  // auditLock_ rather than fileLock_.
  if (message.level >= kAudit) {
    std::lock_guard lock(auditLock_);
    if (audit_.isActive()) {
      audit_.publish(levelName(message.level), message.timestamp(), message.origin(), message.content(), autoFlush_);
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
  // The error is written directly instead of being queued; writeDirect is called with fileLock_
  // held, as it expects.
  if (change == AuditTarget::Change::Failed) {
    std::lock_guard lock(fileLock_);
    writeDirect(kError, "logger::setAuditPublishTarget", error);
  }
}

// Bypasses the queue and the levels; callers hold fileLock_ so the line does not interleave with
// writeRecord's stdout output.
void logger::writeDirect(int level, const char* origin, const std::string& content) {
  logMessage message;
  message.assign(level, origin, logTimestampNow(), content, bufferSize_);
  std::fwrite(message.line.data(), 1, message.line.size(), stdout);
  std::fflush(stdout);
}

std::string logger::currentFilePath() const {
  return joinPath(logDirectory_, secondFileCurrent_ ? fileName2_ : fileName1_);
}

bool logger::openFile(const char* mode) {
  // On failure file_ is null and errno is left from fopen for the caller's message.
  file_ = std::fopen(currentFilePath().c_str(), mode);
  if (file_ == nullptr) return false;
  // Set before any I/O on the stream, which setvbuf requires.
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
  // A file closed by rotateFiles is reopened for appending here; the thresholds below advance even
  // if that open fails.
  if (file_ != nullptr || openFile("a")) std::fflush(file_);
  nextFlushAt_ = bytesWritten_ + flushChunkSize_;
  lastFlushTime_ = currentUnixMillis();
  bytesAtLastFlush_ = bytesWritten_;
}

void logger::rotateFiles() {
  closeFile();
  // Switches between fileName1_ and fileName2_ in currentFilePath.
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
  // The old stream is flushed and closed before the directory changes, and file output stays off
  // until the new file opens.
  if (file_ != nullptr) std::fflush(file_);
  closeFile();
  fileEnabled_ = false;
  logDirectory_ = fixPath(directory, true);

  const Directory logFolder(logDirectory_);
  FileInfo first;
  FileInfo second;
  // A result of 0 counts as the file being present.
  const bool hasFirst = logFolder.getFileInfo(fileName1_, first) == 0;
  const bool hasSecond = logFolder.getFileInfo(fileName2_, second) == 0;
  // Continues the more recently modified file; the second only when it exists and is newer or the
  // first is missing, the first otherwise.
  secondFileCurrent_ = hasSecond && (!hasFirst || second.lastModified > first.lastModified);
  // Starting from the file's existing size makes the rotation check count what it already holds;
  // example: continuing a 300000-byte file starts bytesWritten_ at 300000.
  bytesWritten_ = static_cast<std::uint64_t>(secondFileCurrent_ ? second.size : (hasFirst ? first.size : 0));
  bytesAtLastFlush_ = bytesWritten_;
  nextFlushAt_ = bytesWritten_ + flushChunkSize_;

  if (!openFile("a")) {
    // Printed straight to stdout since file output is unavailable; fileEnabled_ remains false.
    std::printf("#### ERROR: logger::setLogPublishDirectory Error: %s: %s\n", currentFilePath().c_str(),
                std::strerror(errno));
    std::fflush(stdout);
    return;
  }
  fileEnabled_ = true;
}

void logMsg(int level, const char* origin, const char* format, ...) {
  // Uses instance(), so logMsg never creates the logger: nothing is logged before getInstance or
  // after destroyInstance.
  logger* instance = logger::instance();
  if (instance == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  instance->vlog(level, origin, nullptr, format, arguments);
  va_end(arguments);
}

void vlogMsg(int level, const char* origin, const char* format, va_list arguments) {
  // The function getInstance registers with setFilesLogFunction.
  if (logger* instance = logger::instance()) instance->vlog(level, origin, nullptr, format, arguments);
}

}  // namespace qrl
