// Reading a request: request line, headers and URL.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "httpserver/Codecs.h"
#include "httpserver/RequestRecord.h"
#include "logging/LogThrottle.h"
#include "logging/Logger.h"
#include "platform/Base64.h"
#include "platform/Text.h"

namespace qrl {
namespace {

// More header lines than this are refused: the header map of a request must
// stay small whatever a client sends.
constexpr int kMaxHeaderLines = 100;

bool isMethodCharacter(int c) {
  return c >= 'A' && c <= 'Z';
}
bool isTokenCharacter(int c) {
  return c >= 0x21 && c <= 0xFF;
}
bool isHeaderNameCharacter(int c) {
  return isTokenCharacter(c) && c != ':';
}

// The authority without the default port of `scheme`, which an origin leaves out.
std::string withoutDefaultPort(std::string authority, std::string_view scheme) {
  const std::string_view port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!port.empty() && authority.ends_with(port)) authority.resize(authority.size() - port.size());
  return authority;
}

// "scheme://host[:port]" of an absolute URL, lower-cased and without the
// scheme's default port; empty when `url` names no origin.
std::string originOf(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return {};
  const std::string scheme = toLower(url.substr(0, separator));
  if (!std::all_of(scheme.begin(), scheme.end(), isSchemeCharacter)) return {};
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return {};
  return scheme + "://" + withoutDefaultPort(toLower(authority), scheme);
}

bool isPlainDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number that fits 63 bits, or nothing.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (!isPlainDecimal(text)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Whether the Host header `value` names `host`, bracketed or not, with or
// without a port; letter case does not count (RFC 9110).
bool namesHost(std::string_view value, std::string_view host) {
  const std::string bracketed = "[" + std::string(host) + "]";
  return equalsIgnoreCase(value, host) || equalsIgnoreCase(value, bracketed) ||
         startsWithIgnoreCase(value, std::string(host) + ":") || startsWithIgnoreCase(value, bracketed + ":");
}

// A server on "localhost" is also reached through the loopback addresses.
bool namesLoopback(std::string_view value) {
  return namesHost(value, "127.0.0.1") || equalsIgnoreCase(value, "[::1]") || startsWithIgnoreCase(value, "[::1]:");
}

}  // namespace

bool request_rec::headBuffered() const {
  const std::string_view input = stream_.buffered();
  const std::size_t start = input.find_first_not_of("\r\n");  // blank lines before a request are skipped
  if (start == std::string_view::npos) return false;
  const std::size_t lineEnd = input.find('\n', start);
  if (lineEnd == std::string_view::npos) return false;
  if (input.substr(start, lineEnd - start).find(" HTTP/1.") == std::string_view::npos) return true;
  return input.find("\n\n", lineEnd) != std::string_view::npos || input.find("\n\r\n", lineEnd) != std::string_view::npos;
}

int request_rec::peekByte() {
  const int c = stream_.peek();
  if (c < 0) refuse(abort_request());  // the peer went away or fell silent mid-request
  return c;
}

int request_rec::nextByte() {
  const int c = stream_.get();
  if (c < 0) refuse(abort_request());
  return c;
}

bool request_rec::atLineEnd() {
  const int c = peekByte();
  return c == '\r' || c == '\n';
}

void request_rec::skipLineEnd() {
  if (nextByte() == '\r' && nextByte() != '\n') refuse(badRequest());
}

void request_rec::readRequestLine() {
  methodName.clear();
  while (isMethodCharacter(peekByte())) {
    methodName.push_back(static_cast<char>(nextByte()));
    if (methodName.size() > kMaxTokenLength) refuse(badRequest());
  }
  if (methodName.empty()) refuse(badRequest());
  requestLine = methodName;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "DELETE", "PUT"};
  const auto known = std::find(std::begin(kMethods), std::end(kMethods), methodName);
  if (known == std::end(kMethods)) refuse(methodNotAllowed("GET, HEAD, POST, PUT, DELETE"));
  method = static_cast<int>(known - std::begin(kMethods));

  if (peekByte() != ' ') refuse(abort_request());
  while (peekByte() == ' ') nextByte();
  uri.clear();
  while (isTokenCharacter(peekByte())) {
    uri.push_back(static_cast<char>(nextByte()));
    if (uri.size() > kMaxTokenLength) refuse(uriTooLong());
  }
  if (uri.empty()) refuse(badRequest());
  requestLine += ' ';
  requestLine += uri;

  if (atLineEnd()) {
    skipLineEnd();
    version = 0;
    keepAlive = false;
    return;
  }
  if (peekByte() != ' ') refuse(abort_request());
  while (peekByte() == ' ') nextByte();
  std::string& protocol = scratch_;
  protocol.clear();
  while (isTokenCharacter(peekByte())) {
    protocol.push_back(static_cast<char>(nextByte()));
    if (protocol.size() > kMaxTokenLength) refuse(badRequest());
  }
  if (protocol.empty()) refuse(badRequest());
  requestLine += ' ';
  requestLine += protocol;
  if (protocol.size() < 8 || !protocol.starts_with("HTTP/1.")) refuse(badRequest());
  version = protocol[7] == '0' ? 1 : protocol[7] == '1' ? 2 : 3;
  keepAlive = version >= 2;
  if (!atLineEnd()) refuse(badRequest());
  skipLineEnd();
}

void request_rec::readHeaders() {
  for (int lines = 0; !atLineEnd(); ++lines) {
    if (lines == kMaxHeaderLines) refuse(badRequest());
    readHeader();
  }
  skipLineEnd();
}

void request_rec::readHeader() {
  std::string name;
  while (isHeaderNameCharacter(peekByte())) {
    name.push_back(static_cast<char>(std::tolower(nextByte())));
    if (name.size() > kMaxTokenLength) refuse(badRequest());
  }
  if (name.empty()) refuse(badRequest());
  while (peekByte() == ' ') nextByte();
  if (nextByte() != ':') refuse(badRequest());

  // Tokens separated by spaces, joined by single spaces; a line that starts
  // with a space continues the value.
  std::string value;
  for (;;) {
    const int c = peekByte();
    if (c == ' ') {
      nextByte();
    } else if (c == '\r' || c == '\n') {
      skipLineEnd();
      if (peekByte() != ' ') break;
    } else if (isTokenCharacter(c)) {
      if (!value.empty()) value.push_back(' ');
      std::size_t tokenLength = 0;
      while (isTokenCharacter(peekByte())) {
        value.push_back(static_cast<char>(nextByte()));
        if (++tokenLength > kMaxTokenLength || value.size() > kMaxTokenLength + 1) refuse(badRequest());
      }
    } else {
      refuse(badRequest());
    }
  }
  applyHeader(name, value);
}

void request_rec::applyHeader(const std::string& name, std::string& value) {
  if (name == "host") {
    hostHeader = std::move(value);
    if (!server_.bindAll) checkHost();
  } else if (name == "connection") {
    const std::string option = toLower(value);
    if (option == "close") keepAlive = false;
    if (option == "keep-alive") keepAlive = true;
  } else if (name == "content-type") {
    contentType = value;
    headers.set(name, value);
  } else if (name == "content-length") {
    parseContentLength(value);
  } else if (name == "transfer-encoding") {
    // Bodies are framed by Content-Length only; a body in another framing
    // would be read as the next request.
    refuse(badRequest());
  } else if (name == "cookie") {
    std::string pairs = value;
    for (std::size_t at; (at = pairs.find("; ")) != std::string::npos;) pairs.erase(at + 1, 1);
    parseUrlVars(pairs, cookies);
    headers.set(name, value);
  } else if (name == "if-modified-since") {
    ifModifiedSince = parseHttpDate(value);
    if (ifModifiedSince == -1) refuse(badRequest());
  } else if (name == "referer") {
    referer = std::move(value);
  } else if (name == "x-csrf-token") {
    csrfToken = std::move(value);
  } else if (name == "range") {
    parseRange(value);
  } else if (name == "authorization") {
    parseAuthorization(value);
  } else {
    headers.set(name, value);
  }
}

void request_rec::checkHost() {
  const std::string& host = server_.host;
  const std::string_view value = hostHeader;
  if (namesHost(value, host) || (equalsIgnoreCase(host, "localhost") && namesLoopback(value))) return;
  // Refused before authentication: anyone can send these, so at most one line per interval.
  static LogThrottle refusals;
  if (const auto held = refusals.admit()) {
    constexpr const char* kOrigin = "request_rec::parse_headers";
    if (*held > 0) {
      logMsg(kWarn, kOrigin, "%llu more requests with a host header that does not match were rejected", *held);
    }
    logMsg(kWarn, kOrigin,
           "HTTP request - host header: %s, presented by user: %s at IP: %s, does not match HTTP server host: %s. "
           "Request rejected.",
           hostHeader.c_str(), user.c_str(), clientAddress.c_str(), host.c_str());
  }
  refuse(badRequest());
}

void request_rec::parseContentLength(const std::string& value) {
  if (!isPlainDecimal(value)) refuse(badRequest());
  const std::optional<std::int64_t> length = parseDecimal(value);
  if (!length || static_cast<std::uint64_t>(*length) > server_.maxBodySize) refuse(payloadTooLarge());
  // Lengths that differ leave the end of the body, and so the start of the
  // next request, in doubt.
  if (contentLengthSeen_ && *length != contentLength) refuse(badRequest());
  contentLengthSeen_ = true;
  contentLength = *length;
  bodyUnread_ = contentLength;
}

void request_rec::parseRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return;
  value.remove_prefix(kUnit.size());
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return;
  const std::optional<std::int64_t> first = parseDecimal(value.substr(0, dash));
  const std::string_view lastText = value.substr(dash + 1);
  const std::optional<std::int64_t> last = lastText.empty() ? std::optional<std::int64_t>(-1) : parseDecimal(lastText);
  if (!first || !last) return;
  hasRange = true;
  rangeFirst = *first;
  rangeLast = *last;
}

void request_rec::parseAuthorization(std::string_view value) {
  if (toLower(value).find("basic") == std::string::npos) return;
  value.remove_prefix(std::min<std::size_t>(5, value.size()));
  while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20) value.remove_prefix(1);
  const std::string credentials = base64Decode(value);
  const std::size_t colon = credentials.find(':');
  if (colon == std::string::npos || colon == 0) return;
  user = credentials.substr(0, colon);
  password = credentials.substr(colon + 1);
}

void request_rec::resolveUrl() {
  constexpr std::string_view kHttp = "http://";
  std::size_t schemeLength = 0;
  while (schemeLength < uri.size() && isSchemeCharacter(uri[schemeLength])) ++schemeLength;
  const bool absolute = schemeLength > 0 && schemeLength < uri.size() && uri[schemeLength] == ':';
  if (absolute) {
    urlParts = splitUrl(uri);
  } else {
    if (!uri.starts_with('/')) refuse(badRequest());
    if (version >= 1 && hostHeader.empty()) refuse(badRequest());
    std::string url(kHttp);
    url.append(hostHeader).append(uri);
    urlParts = splitUrl(url);
  }
  // No name of a script, file or property holds a NUL byte, and every text
  // handed on as a C string (log lines among them) would end there.
  if (urlParts.path.find('\0') != std::string::npos) refuse(badRequest());
  pathSegments = splitPathSegments(urlParts.path);

  // Only browsers send these headers; a request without them comes from no page.
  const bool fromAPage = !referer.empty() || headers.contains("origin") || headers.contains("sec-fetch-site");
  foreignOrigin_ = fromAPage && comesFromAnotherOrigin();
  if (!hostHeader.empty() && referer.starts_with(kHttp) &&
      std::string_view(referer).substr(kHttp.size()).starts_with(hostHeader)) {
    referer.erase(0, kHttp.size() + hostHeader.size());
    if (referer.empty()) referer.push_back('/');
  }
}

bool request_rec::comesFromAnotherOrigin() const {
  // Browsers set Sec-Fetch-Site on every request, also where they send
  // neither Origin nor Referer; pages cannot forge it.
  const std::string site = toLower(headers.get("sec-fetch-site"));
  if (!site.empty() && site != "same-origin" && site != "none") return true;
  const std::string scheme = server_.tls ? "https" : "http";
  std::string authority = hostHeader;
  if (authority.empty() && !urlParts.host.empty()) {
    authority = urlParts.port != 0 ? urlParts.host + ":" + std::to_string(urlParts.port) : urlParts.host;
  }
  const std::string own = scheme + "://" + withoutDefaultPort(toLower(authority), scheme);
  // "Origin: null" (a sandboxed or private page) names no origin, so not ours either.
  if (const std::string origin = headers.get("origin"); !origin.empty()) return originOf(origin) != own;
  const std::string source = originOf(referer);
  return !source.empty() && source != own;
}

Responded request_rec::refuseForeignOrigin() {
  constexpr const char* kOrigin = "request_rec::checkOrigin";
  static LogThrottle refusals;
  if (const auto held = refusals.admit()) {
    if (*held > 0) logMsg(kWarn, kOrigin, "%llu more requests from pages of other origins were refused", *held);
    const std::string origin = headers.get("origin");
    const std::string& source = !origin.empty() ? origin : !referer.empty() ? referer : headers.get("sec-fetch-site");
    logMsg(kWarn, kOrigin, "Refused %s %s from %s: it was sent from a page of another origin (%s)", methodText(method),
           urlParts.path.c_str(), clientAddress.c_str(), source.c_str());
  }
  return forbidden();
}

}  // namespace qrl
