// The levels of log records, shared by the logger and the code below it
// that reports through a log function of its own (files/FilesLog.h).
#pragma once

namespace qrl {

enum LogLevel : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kAudit = 5, kForce = 6 };

}  // namespace qrl
