/*
 * Checks the utility codecs on fixed inputs: CRC-16/MODBUS checksums, Base64 in both directions
 * including malformed text, URI encoding and decoding across several schemes, and date-time
 * formatting with a fractional part.
 */
#include "bindings/UtilityCodecs.h"

#include <gtest/gtest.h>

#include "platform/Base64.h"

namespace qrl {
namespace {

TEST(UtilityCodecs, Crc16Modbus) {
  EXPECT_EQ(crc16Modbus("123456789"), 0x4B37);
  EXPECT_EQ(crc16Modbus(std::string("\x01\x03\x00\x00\x00\x0A", 6)), 0xCDC5);
}

// The inputs cover zero to three bytes, so every padding length, plus the bytes 0 and 255.
TEST(UtilityCodecs, Base64RoundTripsAndDecodesLikeTheRequestLayer) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes);
  }
  EXPECT_EQ(base64Decode("Zm9vY"), "");  // a last group of one character
  EXPECT_EQ(base64Decode("Zg==Zm8="), "f");  // decoding stops at the padding
}

// Encoding collapses repeated slashes, drops a trailing slash, writes a space as %20 and uses
// lowercase hex. Decoding turns '+' into a space, adds a slash after a bare host and keeps a bad
// escape. Without a scheme or path, encoding gives "://" and decoding gives nothing.
TEST(UtilityCodecs, UriEncodingAndDecoding) {
  const struct {
    const char* uri;
    const char* encoded;
    const char* decoded;
  } cases[] = {
      {"http://host/a b//c/", "http://host/a%20b/c", "http://host/a b//c/"},
      {"http://host", "http://host", "http://host/"},
      {"http%3A%2F%2Fhost%2Fx+y%2B", "http://host/x%20y%2b", "http://host/x y+"},
      {"repo://auth/host/p", "repo://auth/host/p", "repo://auth/host/p"},
      {"device://u@a/b/host/x", "device://u%40a%2fb/host/x", "device://u@a/b/host/x"},
      {"repo://nohost", "://", ""},
      {"no scheme", "://", ""},
      {"http://h/%zz", "http://h/%25zz", "http://h/%zz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uriEncode(c.uri), c.encoded) << c.uri;
    EXPECT_EQ(uriDecode(c.uri), c.decoded) << c.uri;
  }
}

TEST(UtilityCodecs, DateTimeTexts) {
  const DateTime epoch = kUnixEpochDateTime;
  EXPECT_EQ(formatDateTime(epoch + 1234, "%Y-%m-%d %H:%M:%S", true), "1970-01-01 00:00:01.234");
  EXPECT_EQ(formatDateTime(epoch + 5, "%H", true), "00.5");
  // A negative value and a very large one both yield no text.
  EXPECT_FALSE(formatDateTime(-1, "", true));
  EXPECT_FALSE(formatDateTime(400000000000000, "", true));
}

}  // namespace
}  // namespace qrl
