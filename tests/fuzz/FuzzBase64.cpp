// Base64 decoding of arbitrary text, and encoding of arbitrary bytes.
//
// Encoding then decoding gives the bytes back. Decoding gives at most three
// bytes for every four characters (a started group counting as four), and a
// text made only of whole groups of the alphabet decodes to bytes that encode
// to that same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (qrl::base64Decode(qrl::base64Encode(input)) != input) std::abort();

  const std::string decoded = qrl::base64Decode(input);
  if (decoded.size() > (size + 3) / 4 * 3) std::abort();
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (size % 4 == 0 && input.find_first_not_of(kAlphabet) == std::string_view::npos &&
      qrl::base64Encode(decoded) != input) {
    std::abort();
  }
  return 0;
}
