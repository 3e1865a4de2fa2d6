// Where the files folder reports: it sits below the logger, so the logger
// hands it a function to report through when it starts (logging/Logger.h).
// Until then, and after setFilesLogFunction(nullptr), nothing is reported.
#pragma once

#include <cstdarg>

namespace qrl {

// A level (platform/LogLevel.h), an origin and a printf-style message.
using FilesLogFunction = void (*)(int level, const char* origin, const char* format, va_list arguments);
void setFilesLogFunction(FilesLogFunction function);

// Reports one line through the function set last.
void filesLog(int level, const char* origin, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace qrl
