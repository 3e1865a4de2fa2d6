/*
 * Turns bytes into Base64 text and back, three bytes per four characters. A lookup table built at
 * compile time maps each alphabet character back to its 6-bit value for decoding.
 */
#include "platform/Base64.h"

#include <array>
#include <cstdint>

namespace qrl {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  // The table starts zeroed, so '=' and every character outside the alphabet decode as 0, the same
  // value as 'A'.
  std::array<std::uint8_t, 256> table{};
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecodeTable = makeDecodeTable();

std::uint32_t sextet(char c) {
  return kDecodeTable[static_cast<unsigned char>(c)];
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string text;
  // Each started group of three bytes becomes four characters; for example, 4 bytes reserve
  // (4+2)/3*4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[group >> 18];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += kAlphabet[group & 63];
  }
  // One or two bytes may be left over. One byte 0x4D gives the group 0x4D0000, which becomes
  // "TQ==". Two leftover bytes keep a third character and one "=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    text += kAlphabet[group >> 18];
    text += kAlphabet[(group >> 12) & 63];
    text += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::string base64Decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::string_view group = text.substr(i, 4);
    // A lone character carries only 6 bits, too few for one byte.
    if (group.size() == 1) return {};
    const std::uint32_t value = sextet(group[0]) << 18 | sextet(group[1]) << 12 |
                                (group.size() > 2 ? sextet(group[2]) << 6 : 0) |
                                (group.size() > 3 ? sextet(group[3]) : 0);
    bytes += static_cast<char>(value >> 16);
    // A two-character group, or padding in the third place, yields just one byte.
    if (group.size() < 3 || group[2] == '=') break;
    bytes += static_cast<char>((value >> 8) & 0xFF);
    if (group.size() < 4 || group[3] == '=') break;
    bytes += static_cast<char>(value & 0xFF);
  }
  return bytes;
}

}  // namespace qrl
