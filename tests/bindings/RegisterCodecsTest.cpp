/*
 * Checks the register decoders against known answers: decodeFloat against the machine's float
 * bits, maskBitmap at word edges, and decodeTimestamp against timegm. It also covers the
 * packed-double and fixed-text decoders on small byte strings. Timestamp input is six 16-bit
 * big-endian words built by wordsOf from month, day, year, hour, minute and milliseconds.
 */
#include "bindings/RegisterCodecs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <ctime>
#include <string>

namespace qrl {
namespace {

std::string bytesOf(std::initializer_list<unsigned> values) {
  std::string bytes;
  for (unsigned value : values) bytes += static_cast<char>(value);
  return bytes;
}

// Each value becomes its high byte then its low byte, so 2024 gives 0x07 then 0xE8.
std::string wordsOf(std::initializer_list<unsigned> words) {
  std::string bytes;
  for (unsigned word : words) bytes += bytesOf({word >> 8, word & 0xFF});
  return bytes;
}

TEST(RegisterCodecs, FloatsMatchTheMachineDecodingExceptInfinityAndNaN) {
  for (std::uint32_t sign : {0u, 1u}) {
    for (std::uint32_t exponent = 0; exponent <= 255; ++exponent) {
      for (std::uint32_t mantissa : {0u, 1u, 0x2AAAAAu, 0x400000u, 0x7FFFFFu}) {
        // Exponent 255 marks infinity and NaN in IEEE 754 single precision; those words must be
        // flagged illegal and decode to FLT_MAX, while every other word must round-trip bit for
        // bit.
        const std::uint32_t word = sign << 31 | exponent << 23 | mantissa;
        const DecodedFloat decoded = decodeFloat(word);
        EXPECT_EQ(decoded.sign, static_cast<int>(sign));
        EXPECT_EQ(decoded.exponent, static_cast<int>(exponent));
        if (exponent == 255) {
          EXPECT_TRUE(decoded.illegal);
          EXPECT_EQ(decoded.value, FLT_MAX) << std::hex << word;
        } else {
          EXPECT_FALSE(decoded.illegal);
          EXPECT_EQ(std::bit_cast<std::uint32_t>(decoded.value), word) << std::hex << word;
        }
      }
    }
  }
}

TEST(RegisterCodecs, BitFieldsAtTheEdgesOfTheWord) {
  EXPECT_EQ(maskBitmap(0xFFFFFFFF, 0, 32), 0xFFFFFFFFu);
  EXPECT_EQ(maskBitmap(0xFFFFFFFF, 32, 0), 0u);
  EXPECT_EQ(maskBitmap(0x80000000, 31, 1), 1u);
  // Bits 4 to 11: 0x12345678 >> 4 is 0x1234567, whose low byte is 0x67.
  EXPECT_EQ(maskBitmap(0x12345678, 4, 8), 0x67u);
  EXPECT_EQ(maskBitmap(0x12345678, 0, 0), 0u);
}

TEST(RegisterCodecs, TimestampsAgreeWithTheCCalendar) {
  // Stepping by 7 from 1600 reaches both 1600, a leap century, and 2300, which is not a leap year;
  // day 29 of each month checks dates that may not exist.
  for (unsigned year = 1600; year <= 2400; year += 7) {
    for (unsigned month = 1; month <= 12; ++month) {
      for (unsigned day : {1u, 28u, 29u}) {
        std::tm fields{};
        fields.tm_year = static_cast<int>(year) - 1900;
        fields.tm_mon = static_cast<int>(month) - 1;
        fields.tm_mday = static_cast<int>(day);
        fields.tm_hour = 23;
        fields.tm_min = 59;
        fields.tm_sec = 58;
        const std::time_t expected = timegm(&fields);
        // The last word, 58000, decodes to 58 seconds, matching tm_sec.
        const auto decoded = decodeTimestamp(wordsOf({month, day, year, 23, 59, 58000}));
        const bool realDay = fields.tm_mday == static_cast<int>(day);  // timegm moved 29 February on
        ASSERT_EQ(decoded.has_value(), realDay) << year << "-" << month << "-" << day;
        if (realDay) {
          EXPECT_EQ(*decoded, expected) << year << "-" << month << "-" << day;
        }
      }
    }
  }
}

// A month or day above 255 must not wrap around to a real one (257 is 1 in a byte).
TEST(RegisterCodecs, FieldsOutsideTheirRangeAreNoTimestamp) {
  const std::initializer_list<unsigned> refused[] = {{13, 1, 2024, 0, 0, 0},         {257, 1, 2024, 0, 0, 0},
                                                     {0x0501, 0x0208, 522, 3, 0, 0}, {1, 257, 2024, 0, 0, 0},
                                                     {1, 0x0101, 2024, 0, 0, 0},     {1, 1, 0, 0, 0, 0}};
  for (const auto& fields : refused) {
    EXPECT_FALSE(decodeTimestamp(wordsOf(fields)).has_value()) << *fields.begin() << "-" << *(fields.begin() + 1);
  }
}

TEST(RegisterCodecs, PackedDoubleAndFixedText) {
  // The last two bytes read big-endian (3 and 65535) come out times 1024 in the first two cases;
  // the third, with a zero second byte, gives 0 despite its low byte of 5.
  EXPECT_EQ(decodePackedDouble(bytesOf({0, 2, 0, 3})), 3.0 * 1024);
  EXPECT_EQ(decodePackedDouble(bytesOf({10, 1, 0xFF, 0xFF})), 65535.0 * 1024);
  EXPECT_EQ(decodePackedDouble(bytesOf({0, 0, 0, 5})), 0.0);
  EXPECT_EQ(decodeFixedText(std::string("AB\0CD", 5), 5), "AB");
  EXPECT_EQ(decodeFixedText("ABCD", 2), "AB");
}

}  // namespace
}  // namespace qrl
