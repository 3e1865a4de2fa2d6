// The parts of a request URL and the path segments that handlers are
// dispatched on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qrl {

struct UrlParts {
  std::string protocol;  // decoded, lower case
  std::string user;
  std::string password;
  bool hasPassword = false;
  std::string host;
  int port = 0;          // 0 when the URL names none
  std::string path;      // decoded
  std::string params;    // after ";", decoded
  std::string query;     // after "?", as received: its names and values are decoded one by one
  std::string fragment;  // after "#", decoded

  void clear() { *this = UrlParts(); }
};

// Splits an absolute URL "scheme://[user[:password]@]host[:port]/path
// [;params][?query][#fragment]". The path is everything after the "/" that
// ends the authority up to the first ";", "?" or "#"; each later part runs
// to the next of these three. For http and https the path starts with "/"
// (unless it starts with "~"). Without a scheme followed by "://" every part
// stays empty.
UrlParts splitUrl(std::string_view url);

// The segments of a decoded path: split at "/", empty pieces and "."
// skipped, ".." removing the segment before it.
std::vector<std::string> splitPathSegments(std::string_view path);

// Whether `c` may appear in a URL scheme: digits, letters, "-" and ".".
bool isSchemeCharacter(char c);

}  // namespace qrl
