/*
 * ASCII text helpers: trimming, case mapping, number and hex parsing, percent and form coding,
 * JSON escaping and hiding of secrets. maskQuerySecrets splits a query into pairs, decodes each
 * name with percentDecode and asks isSecretKey whether to hide its value.
 */
#include "platform/Text.h"

#include <cctype>

namespace qrl {

std::string_view trimControl(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return text.substr(begin, end - begin);
}

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string toUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Sizes are compared first, which spares the two lowercase copies for texts of different
  // lengths.
  return a.size() == b.size() && toLower(a) == toLower(b);
}

std::optional<std::uint32_t> parseUint32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value never overflows; "4294967295" fits,
    // "4294967296" gives nothing, and leading zeros are accepted ("007" gives 7).
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexDigitValue(hex[i]);
    const int low = hexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "4A" gives high 4 and low 10, the byte 0x4A.
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

std::string percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hexDigitValue(text[i + 1]) << 4 | hexDigitValue(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(c);
    }
  }
  return decoded;
}

std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The cast to unsigned keeps isalnum's argument in range for bytes above 127.
    if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.') {
      encoded.push_back(c);
    } else if (c == ' ') {
      encoded.push_back('+');
    } else {
      encoded.push_back('%');
      // High half, then low half: '/' (47) becomes "%2f".
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 15]);
    }
  }
  return encoded;
}

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

bool isSecretKey(std::string_view key) {
  const std::string lower = toLower(key);
  // Matching is on substrings in any case, so "dbPassword" and "PASSPHRASE_FILE" both name
  // secrets.
  return lower.find("password") != std::string::npos || lower.find("passphrase") != std::string::npos;
}

std::string maskSecret(std::string_view key, std::string_view value) {
  return isSecretKey(key) ? std::string("********") : std::string(value);
}

std::string maskQuerySecrets(std::string_view line) {
  const std::size_t queryStart = line.find('?');
  if (queryStart == std::string_view::npos) return std::string(line);
  // With no blank or "#", queryEnd is npos and the length below wraps to a huge count, which
  // substr clamps to the end of the line.
  const std::size_t queryEnd = line.find_first_of(" #", queryStart);
  std::string masked(line.substr(0, queryStart + 1));
  std::string_view query = line.substr(queryStart + 1, queryEnd - queryStart - 1);
  while (true) {
    // Pairs split on both "&" and ";"; the separator is copied back, so the layout of the query is
    // kept.
    const std::size_t end = query.find_first_of("&;");
    const std::string_view pair = query.substr(0, end);
    const std::size_t equals = pair.find('=');
    const std::string name = percentDecode(pair.substr(0, equals));
    // A pair without "=" is copied as it stands, having no value to hide; "?user=a&password=x%20y"
    // becomes "?user=a&password=********".
    if (equals != std::string_view::npos && isSecretKey(name)) {
      masked.append(pair.substr(0, equals + 1)).append(maskSecret(name, ""));
    } else {
      masked.append(pair);
    }
    if (end == std::string_view::npos) break;
    masked.push_back(query[end]);
    query.remove_prefix(end + 1);
  }
  // Whatever follows the query, the rest of a request line or a fragment, is copied unchanged.
  if (queryEnd != std::string_view::npos) masked.append(line.substr(queryEnd));
  return masked;
}

}  // namespace qrl
