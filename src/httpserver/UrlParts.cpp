/*
 * Splits an absolute URL by hand: the scheme up to "://", the authority up to the first "/", then
 * the path and the ";", "?" and "#" parts in the order they occur. Pieces are split on the raw
 * text and only then decoded with urlDecode (the query stays raw), so an encoded delimiter inside
 * a piece never splits it. splitPathSegments then normalises a decoded path into segments.
 */
#include "httpserver/UrlParts.h"

#include <cctype>

#include "httpserver/Codecs.h"
#include "platform/Text.h"

namespace qrl {
namespace {

constexpr std::string_view kPartDelimiters = ";?#";

// "[user[:password]@]host[:port]"
void splitAuthority(std::string_view authority, UrlParts& parts) {
  // User info ends at the first "@"; hasPassword tells "user:" (empty password) from "user".
  const std::size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    const std::size_t colon = userInfo.find(':');
    parts.user = urlDecode(userInfo.substr(0, colon), false);
    if (colon != std::string_view::npos) {
      parts.password = urlDecode(userInfo.substr(colon + 1), false);
      parts.hasPassword = true;
    }
    authority.remove_prefix(at + 1);
  }
  const std::size_t colon = authority.find(':');
  parts.host = urlDecode(authority.substr(0, colon), false);
  if (colon == std::string_view::npos) return;
  // Digits accumulate until a non-digit or until the value has passed 65535, e.g. "8080x" gives
  // 8080 and "99999999" stops at 99999.
  for (const char c : authority.substr(colon + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || parts.port > 65535) break;
    parts.port = parts.port * 10 + (c - '0');
  }
}

}  // namespace

bool isSchemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
}

UrlParts splitUrl(std::string_view url) {
  UrlParts parts;
  std::size_t schemeEnd = 0;
  while (schemeEnd < url.size() && isSchemeCharacter(url[schemeEnd])) ++schemeEnd;
  // Without a scheme and "://" every part stays empty, e.g. "/index.html" yields an empty
  // UrlParts.
  if (schemeEnd == 0 || url.substr(schemeEnd, 3) != "://") return parts;
  parts.protocol = toLower(urlDecode(url.substr(0, schemeEnd), false));

  std::string_view rest = url.substr(schemeEnd + 3);
  const std::size_t slash = rest.find('/');
  splitAuthority(rest.substr(0, slash), parts);
  // The "/" that ends the authority is dropped here; http and https get a leading "/" back below.
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  std::size_t end = rest.find_first_of(kPartDelimiters);
  parts.path = urlDecode(rest.substr(0, end), false);
  if ((parts.protocol == "http" || parts.protocol == "https") &&
      (parts.path.empty() || (parts.path.front() != '/' && parts.path.front() != '~'))) {
    parts.path.insert(parts.path.begin(), '/');
  }
  // Each part runs to the next delimiter of any kind, e.g. "x#f?g" gives fragment "f" and query
  // "g"; a repeated kind overwrites the earlier one.
  while (end != std::string_view::npos) {
    const char delimiter = rest[end];
    const std::size_t start = end + 1;
    end = rest.find_first_of(kPartDelimiters, start);
    const std::string_view part = rest.substr(start, end == std::string_view::npos ? end : end - start);
    switch (delimiter) {
      case ';': parts.params = urlDecode(part, false); break;
      case '?': parts.query = part; break;
      default: parts.fragment = urlDecode(part, false); break;
    }
  }
  return parts;
}

std::vector<std::string> splitPathSegments(std::string_view path) {
  std::vector<std::string> segments;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    // A leading ".." has nothing to remove, e.g. "../a/./b/../c" gives ["a", "c"].
    if (piece == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!piece.empty() && piece != ".") {
      segments.emplace_back(piece);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace qrl
