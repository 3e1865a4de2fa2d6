// Writing responses: the head, bodies and the error pages.
#include <cstdio>

#include "httpserver/Codecs.h"
#include "httpserver/RequestRecord.h"
#include "logging/Logger.h"
#include "platform/Text.h"

namespace qrl {
namespace {

// The longest message text placed on an error page, in bytes. It is applied before HTML escaping,
// so the escaped text on the page can be longer.
constexpr std::size_t kMaxMessageLength = 1023;
constexpr const char* kPageStyle =
    "<style type=text/css>\n<!--\nbody{font-family:Verdana,sans-serif;font-size:9pt}\nh3{font-size:13pt}\n"
    "pre{font-family:Courier New,cour}\n-->\n</style>\n";

bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// A header line, unless a line break in it would split the response.
void appendHeader(std::string& head, std::string_view name, std::string_view value) {
  // A CR or LF would end the header line early and let the rest of the value become a header or
  // body of its own. The whole header is dropped instead. The name is JSON-escaped for the log so
  // a break in it cannot split the log line, and the value is not logged at all.
  if (hasLineBreak(name) || hasLineBreak(value)) {
    logMsg(kWarn, "request_rec::beginResponse", "Dropped response header \"%s\": it contains a line break",
           jsonEscape(name).c_str());
    return;
  }
  head.append(name).append(": ").append(value).append("\r\n");
}

std::string cutMessage(std::string message) {
  // The cut counts bytes, not characters.
  if (message.size() > kMaxMessageLength) message.resize(kMaxMessageLength);
  return message;
}

// `format` with its one %s replaced by `argument`, cut to 1023 bytes.
std::string formatMessage(std::string_view format, std::string_view argument) {
  std::string message(format);
  // Only the first "%s" is replaced, and the argument goes in as it is, so a '%' in a path is not
  // read as a format directive. For example, "Method %s not allowed for this resource" with
  // "PATCH" gives "Method PATCH not allowed for this resource".
  if (const std::size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, argument);
  return cutMessage(std::move(message));
}

std::string errorPage(int code, std::string_view reason, std::string_view message) {
  // The title is "<code> <reason>", e.g. "404 Not found". It and the message are HTML-escaped
  // because the message can hold the request path.
  const std::string title = htmlEscape(std::to_string(code) + " " + std::string(reason));
  std::string page;
  page.reserve(4096);
  page.append("<html><head>\n<title>").append(title).append("</title>\n").append(kPageStyle);
  page.append("</head><body>\n<h3><br>").append(title).append("</h3>\n");
  page.append("<p>").append(htmlEscape(message)).append("</p>\n");
  page.append("<p><hr noshade size=1>").append(request_rec::kServerName).append("</p>\n</body></html>\n");
  return page;
}

}  // namespace

void request_rec::beginResponse(int code, std::string_view reason) {
  status = code;
  stage = kWriting;
  // Both marks start here, so endHeaders can count the whole head into headerSize. For HTTP/0.9
  // the status and stage are still recorded, but no head is written.
  responseStart_ = bodyStart_ = stream_.bytesWritten();
  if (version == 0) return;
  // The parser's token buffer is reused; it is free here because parsing is over before the
  // response starts.
  std::string& head = scratch_;
  head.clear();
  // Only version 1 answers as HTTP/1.0; versions 2 and 3 both answer as HTTP/1.1.
  head.append(version == 1 ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(code)).append(" ");
  head.append(reason).append("\r\n");
  appendHeader(head, "Date", formatIsoDate(-1, true));
  appendHeader(head, "Server", kServerName);
  for (const auto& [name, value] : headers) {
    // These two are skipped because respond() and errorResponse() write their own.
    if (equalsIgnoreCase(name, "content-type") || equalsIgnoreCase(name, "content-length")) continue;
    appendHeader(head, name, value);
  }
  if (!location.empty()) appendHeader(head, "Location", location);
  // HTTP/1.0 closes by default, so keep-alive must be stated. HTTP/1.1 stays open by default, so
  // only a close needs stating.
  if (version == 1) {
    appendHeader(head, "Connection", keepAlive ? "keep-alive" : "close");
  } else if (!keepAlive) {
    appendHeader(head, "Connection", "close");
  }
  // A token is offered only for a signed-in user whose request carried a CSRF token, and only when
  // a guard exists. An empty token leaves the header out.
  if (!user.empty() && !csrfToken.empty() && server_.guard) {
    if (const std::string token = server_.guard->responseToken(*this); !token.empty()) {
      appendHeader(head, "X-CSRF-Token", token);
    }
  }
  stream_.write(head);
}

void request_rec::writeHeader(std::string_view name, std::string_view value) {
  if (version == 0) return;
  std::string& line = scratch_;
  line.clear();
  appendHeader(line, name, value);
  stream_.write(line);
}

void request_rec::writeContentLength(std::int64_t length) {
  writeHeader("Content-Length", std::to_string(length));
}

void request_rec::endHeaders() {
  if (version > 0) stream_.write("\r\n");
  // For HTTP/0.9 nothing is written, so headerSize is 0.
  headerSize = static_cast<std::int64_t>(stream_.bytesWritten() - responseStart_);
  bodyStart_ = stream_.bytesWritten();
}

void request_rec::writeBody(std::string_view bytes) {
  // A HEAD answer keeps the full head, including Content-Type, but drops the body.
  if (method != kHead) stream_.write(bytes);
}

Responded request_rec::endResponse() {
  // It reports the status recorded by beginResponse.
  return Responded(status);
}

Responded request_rec::respond(int code, std::string_view reason, std::string_view type, std::int64_t length,
                               std::string_view body) {
  // Without a length only the end of the connection ends the body; the
  // head says so.
  if (length < 0) keepAlive = false;
  beginResponse(code, reason);
  if (!type.empty()) writeContentType(type);
  // A HEAD answer gets no Content-Length, even when the length is known.
  if (length >= 0 && method != kHead) writeContentLength(length);
  endHeaders();
  writeBody(body);
  return endResponse();
}

Responded request_rec::errorResponse(bool close, int code, std::string_view reason, std::string_view message) {
  if (close) keepAlive = false;
  // An empty message means the answer has no body and no Content-Type; notModified uses this.
  const std::string body = message.empty() ? std::string() : errorPage(code, reason, message);
  beginResponse(code, reason);
  if (!body.empty()) {
    writeContentType("text/html");
    if (method != kHead) writeContentLength(static_cast<std::int64_t>(body.size()));
  }
  endHeaders();
  writeBody(body);
  return endResponse();
}

Responded request_rec::badRequest() {
  return errorResponse(true, 400, "Bad request", "Your browser sent a request that this server could not understand.");
}

Responded request_rec::forbidden() {
  return errorResponse(true, 403, "Forbidden",
                       formatMessage("You don't have permission to access %s on this server", urlParts.path));
}

Responded request_rec::notFound() {
  return errorResponse(true, 404, "Not found",
                       formatMessage("The requested object %s was not found on this server.", urlParts.path));
}

Responded request_rec::methodNotAllowed(std::string_view allow) {
  // Set in `headers` so that beginResponse writes Allow with the other entries.
  headers.set("Allow", allow);
  return errorResponse(true, 405, "Method not allowed",
                       formatMessage("Method %s not allowed for this resource", methodName));
}

Responded request_rec::payloadTooLarge() {
  return errorResponse(true, 413, "Request Entity Too Large", "The request body is larger than this server accepts.");
}

Responded request_rec::uriTooLong() {
  return errorResponse(true, 414, "Request-URI too long", "The request-URI string sent by your browser is too long.");
}

Responded request_rec::unsupportedMediaType() {
  return errorResponse(true, 415, "Unsupported Media Type", "The specified content-type is not supported.");
}

Responded request_rec::internalError() {
  return errorResponse(true, 500, "Internal Server Error", "The server encountered an internal error");
}

Responded request_rec::notModified() {
  // 304 is the only error page that keeps the connection open, and it has no body.
  return errorResponse(false, 304, "Not modified", "");
}

Responded request_rec::authenticationRequired(std::string_view message) {
  headers.set("WWW-Authenticate", "Basic");
  // The caller's message is only cut, not run through formatMessage, so a "%s" in it stays as
  // written.
  return errorResponse(true, 401, "Authentication Required", cutMessage(std::string(message)));
}

Responded request_rec::seeOther(std::string_view target) {
  // beginResponse writes `location` as the Location header. The target also appears, escaped, in
  // the page text.
  location = target;
  return errorResponse(true, 303, "See Other", formatMessage("Resource can be found at %s", target));
}

Responded request_rec::abort_request() {
  // Nothing is written to the stream. Clearing keepAlive and returning status 0 tell answer() to
  // end the connection.
  logMsg(kWarn, "request_rec::abort_request", "Request from %s aborted", clientAddress.c_str());
  keepAlive = false;
  return Responded(0);
}

std::string request_rec::accessLogRequestLine() const {
  // Query credentials (userid/password) must not reach the log in clear.
  return maskQuerySecrets(requestLine);
}

}  // namespace qrl
