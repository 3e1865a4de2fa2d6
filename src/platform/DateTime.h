// Date-time counts and time texts.
//
// A DateTime is a count of milliseconds since 0001-01-01 00:00:00; the
// count for 1970-01-01 is kUnixEpochDateTime. Texts are made with strftime
// conversions in UTC or in the local time zone.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qrl {

using DateTime = std::int64_t;

inline constexpr DateTime kUnixEpochDateTime = 62135596800000;

inline constexpr DateTime dateTimeFromUnixMillis(std::int64_t unixMillis) {
  return unixMillis + kUnixEpochDateTime;
}
inline constexpr std::int64_t unixMillisFromDateTime(DateTime dateTime) {
  return dateTime - kUnixEpochDateTime;
}

// Milliseconds since the Unix epoch, from the system clock.
std::int64_t currentUnixMillis();
// The current date-time (UTC).
DateTime currentDateTime();

// Offset of the local time zone from UTC at `unixSeconds`, in minutes.
int localUtcOffsetMinutes(std::time_t unixSeconds);

// `format` applied with strftime to `unixSeconds`, in UTC or local time.
// Gives the empty text when the time cannot be broken down.
std::string formatTime(std::string_view format, std::time_t unixSeconds, bool utc);

// The log timestamp "%Y-%m-%d %H:%M:%S,mmm" in UTC, the milliseconds
// in three digits ("2024-01-02 03:04:05,007"). Writes at most
// `capacity` - 1 characters and a terminating zero; returns the length.
std::size_t formatLogTimestamp(std::int64_t unixMillis, char* out, std::size_t capacity);
std::string logTimestampNow();

}  // namespace qrl
