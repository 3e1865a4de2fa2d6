/*
 * Reads the system clock and turns Unix times into broken-down time and strftime text.
 * formatLogTimestamp keeps, per thread, the date text of the last second it broke down and appends
 * the milliseconds on every call, so logTimestampNow breaks a time down at most once a second per
 * thread.
 */
#include "platform/DateTime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qrl {

std::int64_t currentUnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

DateTime currentDateTime() {
  return dateTimeFromUnixMillis(currentUnixMillis());
}

int localUtcOffsetMinutes(std::time_t unixSeconds) {
  std::tm local{};
  // A failed breakdown reports an offset of zero, as for UTC; tm_gmtoff is in seconds, so 3600
  // gives 60.
  if (localtime_r(&unixSeconds, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

std::string formatTime(std::string_view format, std::time_t unixSeconds, bool utc) {
  std::tm broken{};
  if ((utc ? gmtime_r(&unixSeconds, &broken) : localtime_r(&unixSeconds, &broken)) == nullptr) return {};
  const std::string pattern(format);
  char text[256];
  // strftime returns 0 when its result does not fit the 256 bytes, so such a format gives the
  // empty text.
  const std::size_t length = std::strftime(text, sizeof text, pattern.c_str(), &broken);
  return std::string(text, length);
}

std::size_t formatLogTimestamp(std::int64_t unixMillis, char* out, std::size_t capacity) {
  // Breaking a time down costs more than the rest of a log call, and log
  // records arrive many per second: each thread keeps the text of the last
  // second it formatted.
  thread_local std::int64_t cachedSecond = INT64_MIN;
  thread_local char cachedText[32];
  thread_local std::size_t cachedLength = 0;

  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms gives
  // second 0 and millis -1, corrected to second -1 and millis 999.
  std::int64_t second = unixMillis / 1000;
  std::int64_t millis = unixMillis % 1000;
  if (millis < 0) {
    millis += 1000;
    --second;
  }
  if (second != cachedSecond) {
    std::tm broken{};
    const auto seconds = static_cast<std::time_t>(second);
    // A failed breakdown caches an empty text; the milliseconds are still appended after it.
    cachedLength = gmtime_r(&seconds, &broken) != nullptr
                       ? std::strftime(cachedText, sizeof cachedText, "%Y-%m-%d %H:%M:%S", &broken)
                       : 0;
    cachedSecond = second;
  }
  // Three digits, so that the text sorts as the time does.
  const char millisText[] = {',', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                             static_cast<char>('0' + millis % 10)};
  // Checked after the cache update, because capacity 0 leaves no room even for the terminating
  // zero.
  if (capacity == 0) return 0;
  std::size_t length = 0;
  const auto append = [&](const char* text, std::size_t count) {
    // One byte is kept for the zero, so length never passes capacity - 1; with capacity 10 only
    // the first 9 characters are written.
    const std::size_t taken = std::min(count, capacity - 1 - length);
    std::memcpy(out + length, text, taken);
    length += taken;
  };
  append(cachedText, cachedLength);
  append(millisText, sizeof millisText);
  out[length] = '\0';
  return length;
}

std::string logTimestampNow() {
  char text[48];
  const std::size_t length = formatLogTimestamp(currentUnixMillis(), text, sizeof text);
  return std::string(text, length);
}

}  // namespace qrl
