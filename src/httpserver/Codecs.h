// The text codecs of the HTTP request layer, shared with the HTTP client
// modules: URL and form decoding and encoding, query-string splitting, HTML
// escaping and the date texts of HTTP headers.
//
// Base64 (platform/Base64.h), JSON string escaping and form encoding
// (platform/Text.h) are the platform's.
#pragma once

#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/KeyedTextList.h"

namespace qrl {

// Decodes a URL part: "%" and the two characters after it become one byte
// (hex digits of either case; any other character counts as 0); an escape cut
// short by the end of the text is dropped. With `plusAsSpace` (the query) a
// "+" becomes a space.
std::string urlDecode(std::string_view text, bool plusAsSpace);

// Splits "a=1&b=2;c" into `vars`: pairs end at "&" or ";", the first "="
// ends the name (none: the value is empty), both are decoded with
// percentDecode (platform/Text.h). An empty value stores nothing (HeaderMap
// rule).
void parseUrlVars(std::string_view text, HeaderMap& vars);

// "<", ">", "&" and the double quote as HTML entities; all else unchanged.
std::string htmlEscape(std::string_view text);

// `dateTime` (-1: now) as "%Y-%m-%dT%H:%M:%SZ" in UTC, or
// "%Y-%m-%dT%H:%M:%S%Z" in local time.
std::string formatIsoDate(DateTime dateTime, bool utc);

// Reads an HTTP date: without "-", the RFC 1123 form ("Sun, 06 Nov 1994
// 08:49:37 GMT"; the zone is taken as GMT, a month name that is none of
// "jan" to "nov" counts as December); with "-", "YYYY-MM-DDTHH:MM:SS" with
// optional "." and milliseconds, in UTC. -1 for anything else.
DateTime parseHttpDate(std::string_view text);

}  // namespace qrl
