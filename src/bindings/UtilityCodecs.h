// The text and number conversions behind the utilities module (cv_utils).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace qrl {

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no
// final XOR ("123456789" gives 0x4B37).
std::uint16_t crc16Modbus(std::string_view bytes);

// A URI read into four parts. The text is percent-decoded first ("+" is a
// space, an invalid escape stays). Without "://" every part is empty. For
// the schemes "repo" and "device" the authority is the text after "://" up
// to the next "/" (extended by one more path piece when it holds "@"); the
// host part runs to the next "/" and the path is the rest from that "/"
// ("/" when there is none).
struct UriParts {
  std::string scheme;
  std::string authority;
  std::string host;
  std::string path;
};
UriParts parseUri(std::string_view text);

// The URI rebuilt with each part percent-encoded: "-", "_", ".", letters and
// digits stay, a space becomes %20, any other byte %xx (lower case). Empty
// path pieces are dropped.
std::string uriEncode(std::string_view text);
// The URI rebuilt from its decoded parts; empty when it has no scheme or
// path.
std::string uriDecode(std::string_view text);

// `format` (strftime; empty means "%c") applied to a date-time, in local time
// unless `noShift`, followed by "." and the milliseconds. Nothing when the
// date-time is outside the years 1 to 9999.
std::optional<std::string> formatDateTime(DateTime dateTime, std::string_view format, bool noShift);

}  // namespace qrl
