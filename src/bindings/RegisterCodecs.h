// Decoders behind the conversion module (cv_convert): raw device-register
// bytes to numbers, bit fields, time stamps and text. Every multi-byte
// value is big-endian. The callers check that enough bytes are there; each
// decoder reads exactly the bytes it names and never more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qrl {

// The unsigned big-endian value of the first `count` (at most 4) bytes.
std::uint32_t readBigEndian(std::string_view bytes, std::size_t count);

// An IEEE 754 single-precision word taken apart and put together again in
// single precision. A word with the exponent 255 (infinity or NaN) is
// `illegal` and its value is FLT_MAX, whatever its sign.
struct DecodedFloat {
  float value;
  int sign;
  int exponent;
  float fraction;  // the mantissa bits as a fraction of 2^23
  bool illegal;
};
DecodedFloat decodeFloat(std::uint32_t word);

// The packed four-byte number (8 bytes are required by the module, 4 read):
// the unsigned 16-bit value of bytes 2 and 3, times 2 to the power of byte
// 0, times byte 1 to the power 10 (that factor in single precision).
double decodePackedDouble(std::string_view bytes);

// Bits [offset, offset + length) of `word`, moved down to bit 0. Requires
// offset + length <= 32.
std::uint32_t maskBitmap(std::uint32_t word, unsigned offset, unsigned length);

// Twelve bytes of six 16-bit fields (month, day, year, hour, minute,
// milliseconds within the minute) as Unix seconds, rounded towards zero.
// Nothing when the fields are no real date and time (month 13, 30
// February, hour 24, 60000 milliseconds, year 0).
std::optional<std::int64_t> decodeTimestamp(std::string_view bytes);

// The first `maxLength` bytes, cut at the first zero byte.
std::string_view decodeFixedText(std::string_view bytes, std::size_t maxLength);

}  // namespace qrl
