// Layout constants and sizes of the binary stream form (internal).
//
// All numbers are big-endian. A string is a length prefix and the bytes: one
// byte for lengths below 128, else four bytes with the top bit set. Data
// shape entries and rows each start with a 0x01 marker; a 0x00 byte ends the
// entries of a shape and the rows of a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qrl {

struct cvDataShape;
struct cvDataShapeEntry;
struct cvInfoTableRow;

inline constexpr uint8_t kItemMarker = 0x01;
inline constexpr uint8_t kEndMarker = 0x00;
inline constexpr std::size_t kShortStringLimit = 128;
inline constexpr uint32_t kLongStringFlag = 0x80000000u;
// Counts of row fields and entry aspects are written in 16 bits.
inline constexpr std::size_t kMaxFieldCount = 0xFFFF;
// An info table or a VARIANT nested deeper than this is refused on reading.
inline constexpr int kMaxNesting = 32;

inline std::size_t stringStreamSize(std::size_t length) {
  return (length < kShortStringLimit ? 1 : 4) + length;
}

std::size_t entryStreamSize(const cvDataShapeEntry& entry);
// The whole data shape, with its end marker.
std::size_t dataShapeStreamSize(const cvDataShape& shape);
std::size_t rowStreamSize(const cvInfoTableRow& row);

}  // namespace qrl
