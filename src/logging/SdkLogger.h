// sdkLogger: the small logger of the socket and TLS layer.
//
// Its levels are 0 TRACE, 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 FORCE and
// 6 AUDIT (the two highest are swapped against the program logger's).
// Records below the threshold (default 3) are dropped; the others are
// formatted (at most 4095 characters), stamped with the UTC log timestamp
// and handed to the output function, which by default prints
// "[LEVEL] <timestamp>: <message>\n" to standard output. The start-up
// routes it into the program logger.
#pragma once

#include <cstddef>

namespace qrl {

using SdkLogFunction = void (*)(int level, const char* timestamp, const char* message);

inline constexpr int kSdkAllocationFailed = 800;

const char* sdkLevelName(int level);
void sdkLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// With the verbose flag on and the threshold at 0, logs `prefix` followed by
// the bytes as "%02X " (at most 1364 of them) at level 0.
void sdkLogHex(const unsigned char* bytes, std::size_t length, const char* prefix);
// Both return 0 (kSdkAllocationFailed when the logger record is missing).
int sdkSetLogFunction(SdkLogFunction function);
int sdkSetLogLevel(int level);
int sdkLogLevel();
void sdkSetVerbose(bool on);

}  // namespace qrl
