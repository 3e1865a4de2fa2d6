// Base64 with the standard alphabet of RFC 4648.
#pragma once

#include <string>
#include <string_view>

namespace qrl {

// "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);

// Reads groups of four characters. Decoding stops at "=" in the third or
// fourth place of a group; a character outside the alphabet counts as the
// value 0; a last group of a single character makes the whole result empty.
std::string base64Decode(std::string_view text);

}  // namespace qrl
