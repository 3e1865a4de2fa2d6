/*
 * Text codecs for the HTTP server: URL decoding and query splitting, HTML escaping, and the
 * formatting and parsing of dates. Parsing walks a text with the DateReader cursor, collects civil
 * fields, checks their ranges and converts them to a DateTime through days since 1970; any failure
 * gives -1. Formatting treats -1 as the current time and caches that text per thread for the
 * current second.
 */
#include "httpserver/Codecs.h"

#include <cctype>
#include <cstdint>
#include <ctime>

#include "platform/Text.h"

namespace qrl {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so the leap day falls at the end of a year, and a 400-year era
  // has 146097 days. For 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra
  // 135080, and 4*146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// A cursor over a date text.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  // Reads at most maxDigits digits and leaves pos_ after the last one read; false when no digit is
  // there.
  bool number(int& value, std::size_t maxDigits) {
    std::size_t digits = 0;
    value = 0;
    while (pos_ < text_.size() && digits < maxDigits && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      value = value * 10 + (text_[pos_++] - '0');
      ++digits;
    }
    return digits > 0;
  }
  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  std::string_view word() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  void skipTo(char c) {
    const std::size_t found = text_.find(c, pos_);
    pos_ = found == std::string_view::npos ? text_.size() : found;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

int monthFromName(std::string_view name) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov"};
  // The first three letters are compared in any case with the eleven names; a name that matches
  // none, or has fewer than three letters, gives 12.
  if (name.size() >= 3) {
    char lower[3];
    for (int i = 0; i < 3; ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    for (int month = 0; month < 11; ++month) {
      if (std::string_view(lower, 3) == kMonths[month]) return month + 1;
    }
  }
  return 12;
}

DateTime makeDateTime(int year, int month, int day, int hour, int minute, int second, int millis) {
  // Only these ranges are checked, with day up to 31 for every month and second up to 60;
  // DateReader never yields negatives. Example: 1994-11-06 08:49:37 gives 9075 days and 784111777
  // seconds before the millis are added.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return -1;
  }
  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return dateTimeFromUnixMillis(seconds * 1000 + millis);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
DateTime parseRfc1123(std::string_view text) {
  DateReader reader(text);
  // The weekday before the comma is skipped unchecked, and the text after the seconds, such as
  // GMT, is never read.
  reader.skipTo(',');
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!reader.literal(',') || !reader.literal(' ') || !reader.number(day, 2) || !reader.literal(' ')) return -1;
  const int month = monthFromName(reader.word());
  if (!reader.literal(' ') || !reader.number(year, 4) || !reader.literal(' ') || !reader.number(hour, 2) ||
      !reader.literal(':') || !reader.number(minute, 2) || !reader.literal(':') || !reader.number(second, 2)) {
    return -1;
  }
  return makeDateTime(year, month, day, hour, minute, second, 0);
}

// "1994-11-06T08:49:37[.123]"
DateTime parseIso(std::string_view text) {
  DateReader reader(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  if (!reader.number(year, 4) || !reader.literal('-') || !reader.number(month, 2) || !reader.literal('-') ||
      !reader.number(day, 2) || !reader.literal('T') || !reader.number(hour, 2) || !reader.literal(':') ||
      !reader.number(minute, 2) || !reader.literal(':') || !reader.number(second, 2)) {
    return -1;
  }
  // The fraction is optional, but a '.' must be followed by one to three digits.
  if (reader.literal('.') && !reader.number(millis, 3)) return -1;
  return makeDateTime(year, month, day, hour, minute, second, millis);
}

}  // namespace

std::string urlDecode(std::string_view text, bool plusAsSpace) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) break;  // an escape cut short is dropped
      const int high = hexDigitValue(text[i + 1]);
      const int low = hexDigitValue(text[i + 2]);
      decoded.push_back(static_cast<char>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low)));
      i += 2;
    } else {
      decoded.push_back(plusAsSpace && c == '+' ? ' ' : c);
    }
  }
  return decoded;
}

void parseUrlVars(std::string_view text, HeaderMap& vars) {
  while (!text.empty()) {
    // Pairs are split at '&' or ';', and a pair without '=' gets an empty value: "a=1&b" sets a to
    // "1" and b to "".
    const std::size_t end = text.find_first_of("&;");
    const std::string_view pair = text.substr(0, end);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      vars.set(percentDecode(pair), "");
    } else {
      vars.set(percentDecode(pair.substr(0, equals)), percentDecode(pair.substr(equals + 1)));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string htmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // Only the four characters below are escaped; every other byte is copied as it is.
  for (const char c : text) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

std::string formatIsoDate(DateTime dateTime, bool utc) {
  const char* format = utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S%Z";
  if (dateTime != -1) {
    const std::int64_t millis = unixMillisFromDateTime(dateTime);
    // Rounds toward negative infinity: -1500 ms gives (-1500 - 999) / 1000 = -2 seconds, the
    // second that holds that instant.
    const std::int64_t seconds = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
    return formatTime(format, static_cast<std::time_t>(seconds), utc);
  }
  // "Now" is asked for by every response: each thread keeps the text of the
  // last second it formatted.
  thread_local std::time_t cachedSecond = -1;
  thread_local bool cachedUtc = false;
  thread_local std::string cachedText;
  const std::time_t now = std::time(nullptr);
  // The text is recomputed when the second or the utc flag changes, since either one changes it.
  if (now != cachedSecond || utc != cachedUtc) {
    cachedText = formatTime(format, now, utc);
    cachedSecond = now;
    cachedUtc = utc;
  }
  return cachedText;
}

DateTime parseHttpDate(std::string_view text) {
  // A '-' selects the ISO form, which has dashes in its date; the RFC 1123 form has none.
  return text.find('-') == std::string_view::npos ? parseRfc1123(text) : parseIso(text);
}

}  // namespace qrl
