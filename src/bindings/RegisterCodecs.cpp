/*
 * Implements the register decoders declared in the header. Every decoder takes the raw bytes as a
 * string_view and indexes them without checks, so the caller must supply enough bytes.
 * readBigEndian is the shared step that decodePackedDouble and decodeTimestamp use for their
 * 16-bit fields.
 */
#include "bindings/RegisterCodecs.h"

#include <cfloat>
#include <chrono>
#include <cmath>

namespace qrl {

std::uint32_t readBigEndian(std::string_view bytes, std::size_t count) {
  std::uint32_t value = 0;
  // Each byte is shifted in as the new low 8 bits, so 0x01 0x02 gives 0x0102 = 258. The unsigned
  // char cast stops bytes above 0x7F from sign-extending into the higher bits.
  for (std::size_t i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

DecodedFloat decodeFloat(std::uint32_t word) {
  DecodedFloat decoded{};
  decoded.sign = static_cast<int>(word >> 31);
  decoded.exponent = static_cast<int>(word >> 23 & 0xFF);
  // The 23 mantissa bits are scaled into [0, 1); for example, a mantissa of 0x400000 gives 0.5.
  decoded.fraction = std::ldexp(static_cast<float>(word & 0x7FFFFF), -23);
  const float sign = decoded.sign != 0 ? -1.0f : 1.0f;
  if (decoded.exponent == 255) {
    decoded.illegal = true;
    decoded.value = FLT_MAX;
  } else if (decoded.exponent == 0) {
    // Exponent 0 is the subnormal case, which has no implicit leading 1 and a fixed scale of
    // 2^-126.
    decoded.value = sign * std::ldexp(decoded.fraction, -126);
  } else {
    // For example, the word 0x3FC00000 has exponent 127 and fraction 0.5, which gives 1.5 * 2^0 =
    // 1.5.
    decoded.value = sign * std::ldexp(1.0f + decoded.fraction, decoded.exponent - 127);
  }
  return decoded;
}

double decodePackedDouble(std::string_view bytes) {
  const auto power = static_cast<unsigned char>(bytes[0]);
  const auto base = static_cast<float>(static_cast<unsigned char>(bytes[1]));
  const double value = readBigEndian(bytes.substr(2), 2);
  // For example, bytes 01 02 00 03 give 3 * 2^1 * 2^10 = 6144.
  return std::ldexp(value, power) * static_cast<double>(std::pow(base, 10.0f));
}

std::uint32_t maskBitmap(std::uint32_t word, unsigned offset, unsigned length) {
  // The mask is built in 64 bits so that a length of 32 does not shift a 32-bit one by its full
  // width. Offset 4 with length 3 gives the mask 0x70.
  const std::uint64_t mask = ((std::uint64_t{1} << length) - 1) << offset;
  return static_cast<std::uint32_t>((word & mask) >> offset);
}

std::optional<std::int64_t> decodeTimestamp(std::string_view bytes) {
  using namespace std::chrono;
  // Field i is the 16-bit value at bytes 2i and 2i+1.
  const auto field = [bytes](std::size_t index) { return readBigEndian(bytes.substr(index * 2), 2); };
  const std::uint32_t monthNumber = field(0), dayNumber = field(1), yearNumber = field(2), hour = field(3),
                      minute = field(4), millisecond = field(5);
  // std::chrono::month and day keep only a byte, so larger numbers are refused before.
  if (monthNumber > 12 || dayNumber > 31 || yearNumber < 1 || yearNumber > 9999 || hour > 23 || minute > 59 ||
      millisecond > 59999)
    return std::nullopt;
  const year_month_day date{year(static_cast<int>(yearNumber)), month(monthNumber), day(dayNumber)};
  if (!date.ok()) return std::nullopt;
  // sys_days counts from 1970-01-01, so earlier dates give negative counts.
  const std::int64_t unixMillis = duration_cast<milliseconds>(sys_days(date).time_since_epoch()).count() +
                                  (hour * 60 + minute) * 60000LL + millisecond;
  // Integer division truncates towards zero, so -1500 ms gives -1 second, not -2.
  return unixMillis / 1000;
}

std::string_view decodeFixedText(std::string_view bytes, std::size_t maxLength) {
  const std::string_view text = bytes.substr(0, maxLength);
  return text.substr(0, text.find('\0'));
}

}  // namespace qrl
