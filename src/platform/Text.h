// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qrl {

// `text` without leading and trailing bytes of code 32 or below.
std::string_view trimControl(std::string_view text);
// ASCII lower / upper case.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
// ASCII case-insensitive equality.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// A non-empty run of the digits 0-9 whose value fits 32 bits, else nothing.
std::optional<std::uint32_t> parseUint32(std::string_view text);

// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1.
int hexDigitValue(char c);
// The bytes that pairs of hexadecimal digits (either case) stand for;
// nothing for a text of odd length or with any other character.
std::optional<std::string> hexDecode(std::string_view hex);
// Percent decoding of a form or query name or value, or of a URI: "+"
// becomes a space, "%" with two hexadecimal digits becomes that byte, any
// other "%" stays.
std::string percentDecode(std::string_view text);

// Form encoding: "-", "_", ".", digits and letters stay, a space becomes
// "+", every other byte "%xx" in lower-case hex.
std::string formEncode(std::string_view text);
// JSON string escaping: backspace, tab, line feed, form feed and carriage
// return become \b \t \n \f \r; the double quote, "/" and the backslash get
// a backslash in front; every other byte is copied.
std::string jsonEscape(std::string_view text);

// Secrets never reach a log line in clear. A key names a secret when it
// contains "password" or "passphrase" (any case); maskSecret gives "********"
// for such a key (whatever the value's length) and the value otherwise.
bool isSecretKey(std::string_view key);
std::string maskSecret(std::string_view key, std::string_view value);
// `line` (a request line or a URL) with the value of every query variable
// whose name, percent-decoded, names a secret shown as maskSecret gives it.
// The query runs from the first "?" to the next blank or "#".
std::string maskQuerySecrets(std::string_view line);

}  // namespace qrl
