// The process-wide logger.
//
// Any thread may log. log() formats the message on the caller's own storage,
// cut to bufferSize - 1 characters, and posts it to a queue of 5000 records
// (waiting while the queue is full: no record is dropped for lack of room).
// The logger thread writes each record as
//     "[LEVEL] <timestamp> <origin>: <content>\n"
// to the console (or to syslog in event-log mode) when its level reaches
// consoleLevel, and to the current one of two alternating log files when it
// reaches fileLevel. Control characters of the pieces are written as
// escapes ("\n", "\r", "\t", "\xHH"), so that one record is one line;
// only a line end that ends the content stays (an empty line follows). A
// line that does not fit the buffer is cut and ends in "...\n". The files
// live in the publish directory (none: no file output); the current file is
// flushed when flushChunkSize bytes have been written since the last flush
// and at most a second after the last write. The two files alternate before
// a line would take the current one past half of maxFileStorage bytes, so
// that together they hold at most that much (a line longer than half of it
// still gets a file of its own); the file that becomes current is emptied.
//
// The singleton is created and started by getInstance(), which also makes
// the path and directory helpers log through it (files/Directory.h);
// destroyInstance() stops it for good, after which instance() and
// getInstance() give nullptr and logMsg() does nothing. Records still queued
// at that moment are lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/AuditTarget.h"
#include "platform/BlockingQueue.h"
#include "platform/LogLevel.h"
#include "platform/Thread.h"

namespace qrl {

// "TRACE" ... "FORCE"; "UNKNOWN" outside 0..6.
const char* levelName(int level);
// The level of an exact upper-case name ("INFO" gives 2); anything else,
// lower-case names included, gives kWarn.
int levelFromString(std::string_view name);

// One queued record: the finished log line and where its pieces lie in it.
// Callers format the line themselves, so the logger thread only writes it.
// A message id of kQuitMessage ends the logger thread; kSyncMessage asks it
// to report that everything queued before has been written.
struct logMessage {
  static constexpr int kQuitMessage = -1;
  static constexpr int kSyncMessage = -2;

  // Makes this record "[LEVEL] <timestamp> <origin>: <content>\n" in at
  // most `capacity` - 1 characters (a line that does not fit ends in
  // "...\n"), reusing the storage the record already has.
  void assign(int level, std::string_view origin, std::string_view timestamp, std::string_view content,
              std::size_t capacity);

  std::string_view origin() const { return std::string_view(line).substr(originOffset, originLength); }
  std::string_view timestamp() const { return std::string_view(line).substr(timestampOffset, timestampLength); }
  // The content as far as it fits the line.
  std::string_view content() const { return std::string_view(line).substr(contentOffset, contentLength); }

  int id = 0;
  int level = kInfo;
  std::string line;
  std::uint32_t originOffset = 0, originLength = 0;
  std::uint32_t timestampOffset = 0, timestampLength = 0;
  std::uint32_t contentOffset = 0, contentLength = 0;
};

class logger : public Thread {
 public:
  static constexpr std::size_t kQueueCapacity = 5000;
  static constexpr std::uint32_t kDefaultMaxFileStorage = 2097152;
  static constexpr std::uint32_t kDefaultFlushChunkSize = 16384;
  static constexpr std::uint32_t kDefaultBufferSize = 4096;

  logger();
  ~logger() override;

  // The process's logger, created and started on the first call.
  static logger* getInstance();
  // The process's logger if it exists and has not been destroyed.
  static logger* instance();
  // Stops and retires the process's logger.
  static void destroyInstance();

  // Posts a record. `timestamp` may be null for "now".
  void log(int level, const char* origin, const char* timestamp, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void vlog(int level, const char* origin, const char* timestamp, const char* format, va_list arguments);
  // Posts a record whose content is already finished.
  void logWithTimestamp(int level, std::string_view origin, std::string_view timestamp, std::string_view content);
  // Posts the access-log line of one answered HTTP request. `bytesSent` < 0
  // prints "-"; an empty referer prints "-".
  void logHttpRequest(std::string_view clientAddress, std::string_view requestLine, int status, std::int64_t bytesSent,
                      std::string_view referer, int sequenceNumber);

  // Records written out (to the console or syslog, a file or both) so far.
  std::uint64_t recordsWritten() const { return recordsWritten_.load(std::memory_order_relaxed); }

  // Blocks until every record posted before the call has been written and
  // the file flushed (false when the logger thread is not running).
  bool sync();
  // Ends the logger thread (records still queued are discarded) and closes
  // the files.
  void stop();

  void setLevel(std::string_view name) { consoleLevel_ = levelFromString(name); }
  void setPublishLevel(std::string_view name) { fileLevel_ = levelFromString(name); }
  void setConsoleLevel(int level) { consoleLevel_ = level; }
  void setFileLevel(int level) { fileLevel_ = level; }
  int consoleLevel() const { return consoleLevel_; }
  int fileLevel() const { return fileLevel_; }
  void setHttpLogLevel(int level) { httpLogLevel_ = level; }
  void setAutoFlush(bool on) { autoFlush_ = on; }
  bool autoFlush() const { return autoFlush_; }
  // Ignored for 0; the caller enforces a sensible minimum.
  void setBufferSize(std::uint32_t size);
  std::uint32_t bufferSize() const { return bufferSize_; }
  void setMaxFileStorage(std::uint32_t bytes);
  std::uint32_t maxFileStorage() const { return maxFileStorage_; }
  void setFlushChunkSize(std::uint32_t bytes);
  std::uint32_t flushChunkSize() const { return flushChunkSize_; }

  // Names the process and the two log files ("<name>_log1.log" and
  // "<name>_log2.log"); an empty name becomes "unknown_process".
  void setProcessName(std::string_view name);
  const std::string& processName() const { return processName_; }
  const std::string& fileName1() const { return fileName1_; }
  const std::string& fileName2() const { return fileName2_; }

  // Starts file output in `directory` (created when missing), continuing the
  // more recently modified of the two files. On failure prints the error and
  // leaves file output off.
  void setLogPublishDirectory(std::string_view directory);
  const std::string& logDirectory() const { return logDirectory_; }
  // In event-log mode, console output goes to syslog instead.
  void setEventLog(bool on);
  // Publishes AUDIT and FORCE records to a file or an HTTP collector (see
  // AuditTarget); a target that cannot be used logs an ERROR line directly.
  void setAuditPublishTarget(std::string_view target);

 protected:
  void execute() override;

 private:
  bool isQueued(int level) const { return level >= consoleLevel_ || level >= fileLevel_; }
  void post(int level, std::string_view origin, std::string_view timestamp, std::string_view content);
  void postControl(int id);
  void completeSync();
  void writeRecord(const logMessage& message);
  void writeDirect(int level, const char* origin, const std::string& content);
  void flushFile();
  void rotateFiles();
  bool openFile(const char* mode);
  void closeFile();
  std::string currentFilePath() const;

  BlockingQueue<logMessage> queue_{kQueueCapacity};

  std::atomic<int> consoleLevel_{kInfo};
  std::atomic<bool> eventLogMode_{false};
  std::atomic<int> httpLogLevel_{kDebug};
  std::atomic<bool> autoFlush_{true};
  std::atomic<int> fileLevel_{kInfo};
  std::atomic<std::uint32_t> maxFileStorage_{kDefaultMaxFileStorage};
  std::atomic<std::uint32_t> flushChunkSize_{kDefaultFlushChunkSize};
  std::atomic<std::uint32_t> bufferSize_{kDefaultBufferSize};
  std::atomic<std::uint64_t> recordsWritten_{0};

  // Everything below is guarded by fileLock_.
  std::mutex fileLock_;
  std::string logDirectory_;
  std::FILE* file_ = nullptr;
  bool fileEnabled_ = false;  // a stream exists (it may be closed, to reopen for appending)
  std::string processName_;
  std::string fileName1_;
  std::string fileName2_;
  bool secondFileCurrent_ = false;
  std::uint64_t bytesWritten_ = 0;
  std::uint64_t nextFlushAt_ = kDefaultFlushChunkSize;
  std::int64_t lastFlushTime_ = 0;
  std::uint64_t bytesAtLastFlush_ = 0;

  std::mutex auditLock_;
  AuditTarget audit_;

  std::mutex syncLock_;
  std::condition_variable syncDone_;
  std::uint64_t syncRequested_ = 0;
  std::uint64_t syncCompleted_ = 0;
};

// Logs through the process's logger when it exists; does nothing otherwise.
void logMsg(int level, const char* origin, const char* format, ...) __attribute__((format(printf, 3, 4)));
void vlogMsg(int level, const char* origin, const char* format, va_list arguments);

}  // namespace qrl
