/*
 * Implements the URI, CRC and date-time conversions used by the utilities module. uriEncode and
 * uriDecode both parse through parseUri, which percent-decodes the whole text before splitting it.
 * An already encoded "%20" is therefore decoded to a space and encoded once again, not escaped a
 * second time. The CRC table is computed at compile time from the reflected polynomial.
 */
#include "bindings/UtilityCodecs.h"

#include <array>
#include <vector>

#include "platform/Text.h"

namespace qrl {
namespace {

// 9999-12-31 23:59:59.999 as a date-time count.
constexpr DateTime kLastDateTime = 315537897599999;

constexpr std::array<std::uint16_t, 256> makeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    // Each entry is the CRC of one byte after eight right shifts, each of which XORs in 0xA001
    // when the dropped bit is 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    table[i] = crc;
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = makeCrcTable();

void appendEncoded(std::string& out, std::string_view part) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += c;
    } else if (c == ' ') {
      out += "%20";
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    }
  }
}

}  // namespace

std::uint16_t crc16Modbus(std::string_view bytes) {
  std::uint16_t crc = 0xFFFF;
  // One table lookup handles a whole byte, low bits first, as the reflected form requires.
  for (const char c : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF]);
  return crc;
}

UriParts parseUri(std::string_view text) {
  const std::string decoded = percentDecode(text);
  const std::size_t separator = decoded.find("://");
  if (separator == std::string::npos) return {};
  UriParts parts;
  parts.scheme = decoded.substr(0, separator);
  std::string rest = decoded.substr(separator + 3);
  if (parts.scheme == "repo" || parts.scheme == "device") {
    std::size_t slash = rest.find('/');
    // For these two schemes, a missing "/" after the authority makes all parts empty.
    if (slash == std::string::npos) return {};
    parts.authority = rest.substr(0, slash);
    rest.erase(0, slash + 1);
    slash = rest.find('/');
    if (parts.authority.find('@') != std::string::npos && slash != std::string::npos) {
      parts.authority += '/';
      parts.authority += rest.substr(0, slash);
      rest.erase(0, slash + 1);
    }
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    parts.host = rest;
    parts.path = "/";
  } else {
    parts.host = rest.substr(0, slash);
    parts.path = rest.substr(slash);
  }
  return parts;
}

std::string uriEncode(std::string_view text) {
  const UriParts parts = parseUri(text);
  std::string encoded = parts.scheme + "://";
  if (!parts.authority.empty()) {
    // appendEncoded escapes "/" too, so the "/" inside an extended authority such as
    // "user@x/branch" comes out as %2f.
    appendEncoded(encoded, parts.authority);
    encoded += '/';
  }
  appendEncoded(encoded, parts.host);
  std::string_view path = parts.path;
  // The path is rebuilt piece by piece. For example, "//a/" gives "/a", and a bare "/" adds
  // nothing.
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) {
      encoded += '/';
      appendEncoded(encoded, piece);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return encoded;
}

std::string uriDecode(std::string_view text) {
  const UriParts parts = parseUri(text);
  // parseUri gives an empty path only when "://" is missing, and the scheme is empty when nothing
  // comes before "://".
  if (parts.scheme.empty() || parts.path.empty()) return {};
  std::string decoded = parts.scheme + "://";
  if (!parts.authority.empty()) decoded += parts.authority + "/";
  return decoded + parts.host + parts.path;
}

std::optional<std::string> formatDateTime(DateTime dateTime, std::string_view format, bool noShift) {
  if (dateTime < 0 || dateTime > kLastDateTime) return std::nullopt;
  std::int64_t unixMillis = unixMillisFromDateTime(dateTime);
  if (!noShift) {
    // The offset is looked up for this instant itself, so each date gets its own daylight-saving
    // offset.
    unixMillis += static_cast<std::int64_t>(localUtcOffsetMinutes(static_cast<std::time_t>(unixMillis / 1000))) * 60000;
  }
  std::int64_t seconds = unixMillis / 1000;
  // This makes the division round down for times before 1970: -1500 ms gives -2 s rather than -1.
  if (unixMillis % 1000 < 0) --seconds;
  const std::string text = formatTime(format.empty() ? std::string_view("%c") : format, seconds, true);
  // The milliseconds come from the unshifted value. The shift is whole minutes, so they are the
  // same either way.
  return text + "." + std::to_string(dateTime % 1000);
}

}  // namespace qrl
