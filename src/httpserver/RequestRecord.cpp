// Answering requests: the per-request loop, query overrides, dispatch and
// request bodies.
#include "httpserver/RequestRecord.h"

#include <algorithm>
#include <exception>

#include "httpserver/Codecs.h"
#include "httpserver/HttpHandler.h"
#include "logging/Logger.h"
#include "platform/Text.h"

namespace qrl {
namespace {

// Request bodies are read in pieces of at most 64 KiB.
constexpr std::size_t kBodyChunk = 64 * 1024;
// Same order as the names in methodText, so the index of a match is stored as the method number.
constexpr const char* kQueryMethods[] = {"get", "head", "post", "delete", "put"};

// Whether a body is kept whole as the "content" form variable: JSON, XML and binary types by
// prefix, or any type whose subtype is exactly "xml" before parameters, e.g. "foo/xml;x=1".
bool readsWholeBody(std::string_view type) {
  for (const std::string_view known : {"application/json", "text/xml", "application/xml", "application/binary"}) {
    if (type.starts_with(known)) return true;
  }
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view subtype = trimControl(type.substr(slash + 1, type.find(';') - slash - 1));
  return subtype == "xml";
}

}  // namespace

request_rec::request_rec(SocketStream& stream, std::string address, ServerContext& server, int id)
    : started(currentDateTime()), clientId(id), clientAddress(std::move(address)), stream_(stream), server_(server) {}

const char* request_rec::methodText(int value) {
  static constexpr const char* kNames[] = {"GET", "HEAD", "POST", "DELETE", "PUT"};
  return value >= kGet && value <= kPut ? kNames[value] : "";
}

// The URL and the query overrides are applied before the origin check, so a "method" query
// variable decides changesState. The guard runs only when users are configured and the path is not
// public.
Responded request_rec::answerOne() {
  readRequestLine();
  if (version > 0) readHeaders();
  stream_.setReadDeadline(std::nullopt);  // the head is in; a body has its limit per read
  resolveUrl();
  applyQueryOverrides();
  if (foreignOrigin_ && changesState()) return refuseForeignOrigin();
  if (server_.users && !server_.isPublic(pathSegments)) {
    if (!server_.guard) {
      logMsg(kError, "request_rec::authenticate", "Users are configured but no authentication is installed");
      return internalError();
    }
    if (std::optional<Responded> refused = server_.guard->authenticate(*this)) return *refused;
  }
  return dispatch();
}

// StreamError is passed up so that answer ends the connection; any other exception is logged and
// answered here.
Responded request_rec::dispatch() {
  HttpHandler* handler = server_.handlers.dispatch(pathSegments);
  if (handler == nullptr) return notFound();
  std::string failure;
  try {
    return handler->callback(*this);
  } catch (const StreamError&) {
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  logMsg(kError, "request_rec::dispatch", "Request \"%s\" from %s failed: %s", accessLogRequestLine().c_str(),
         clientAddress.c_str(), failure.c_str());
  // kReading means nothing was sent yet, so a full 500 can still go out.
  if (stage == kReading) return internalError();
  keepAlive = false;  // part of a response went out; the connection cannot carry another
  return endResponse();
}

// Answers one request and returns whether the connection stays open for the next.
bool request_rec::answer() {
  constexpr const char* kOrigin = "request_rec::answer";
  try {
    int completedStatus = 0;
    try {
      // Blank lines before a request are skipped; a connection that ends
      // or falls silent before one simply ends. A kept-alive connection
      // waits the stream's time-out for the start of its next request; from
      // there (on a new connection from its start) the head has its limit.
      stream_.setReadDeadline(std::nullopt);
      // Only requests after the first wait idle; a peek below zero means the peer closed or fell
      // silent.
      const bool idleEnded = !firstRequest_ && stream_.peek() < 0;
      firstRequest_ = false;
      if (!idleEnded) {
        stream_.setReadDeadline(headDeadline_.value_or(std::chrono::steady_clock::now() + server_.timeLimits.header));
        headDeadline_.reset();
        for (int c; (c = stream_.peek()) == '\r' || c == '\n';) stream_.get();
      }
      // A stream that ends before a request begins is closed quietly, with no response and no
      // access log line.
      if (idleEnded || stream_.peek() < 0) {
        closeConnection();
        return false;
      }
      completedStatus = answerOne().status();
    } catch (const Refused& refused) {
      completedStatus = refused.status;
    }
    finishResponse(completedStatus);
    // Unread body bytes are skipped so the next request starts at its first byte.
    if (stream_.isOpen()) skipUnreadBody();
    return stream_.isOpen();
  } catch (const StreamError& error) {
    logMsg(kDebug, kOrigin, "Connection from %s ended: %s", clientAddress.c_str(), error.what());
  } catch (const std::exception& error) {
    logMsg(kError, kOrigin, "Request from %s failed: %s", clientAddress.c_str(), error.what());
  }
  closeConnection();
  return false;
}

void request_rec::finishResponse(int completedStatus) {
  status = completedStatus;
  // Counted before the answer is flushed, so that a client that has it sees it counted.
  server_.requestCounts.record(pathSegments, status);
  // -1 when no response headers went out; otherwise the bytes written since bodyStart_.
  const std::int64_t bodyBytes =
      stage >= kWriting ? static_cast<std::int64_t>(stream_.bytesWritten() - bodyStart_) : -1;
  // A failed flush drops keep-alive, so the connection is closed below.
  if (keepAlive) {
    try {
      stream_.flush();
      stage = kWaiting;
    } catch (const StreamError&) {
      keepAlive = false;
    }
  }
  if (!keepAlive) closeConnection();
  if (logger* log = logger::instance()) {
    log->logHttpRequest(clientAddress, accessLogRequestLine(), status, bodyBytes, referer, clientId);
  }
}

// Each read gets its own body deadline, and bodyUnread_ shrinks by what arrived.
std::size_t request_rec::readBody(char* buffer, std::size_t count) {
  stream_.setReadDeadline(std::chrono::steady_clock::now() + server_.timeLimits.body);
  const std::size_t received = stream_.read(buffer, count);
  bodyUnread_ -= static_cast<std::int64_t>(received);
  return received;
}

void request_rec::skipUnreadBody() {
  char buffer[4096];
  while (bodyUnread_ > 0) {
    // A read of zero means the stream ended, so the rest cannot be skipped and the connection
    // closes.
    if (readBody(buffer, std::min<std::size_t>(sizeof buffer, bodyUnread_)) == 0) {
      closeConnection();
      return;
    }
  }
}

// rangeLast -1 marks an open-ended range and ifModifiedSince -1 an absent header, the same values
// parseRange and parseHttpDate use.
void request_rec::reset() {
  status = 0;
  stage = kReading;
  version = 1;
  method = kGet;
  methodName.clear();
  keepAlive = false;
  ifModifiedSince = -1;
  requestLine.clear();
  uri.clear();
  pathSegments.clear();
  hostHeader.clear();
  referer.clear();
  hasRange = false;
  rangeFirst = 0;
  rangeLast = -1;
  headers.clear();
  csrfToken.clear();
  urlParts.clear();
  location.clear();
  headerSize = 0;
  queryVars.clear();
  contentLength = 0;
  contentLengthSeen_ = false;
  foreignOrigin_ = false;
  bodyUnread_ = 0;
  // What one request sent must not reach the handler of the next one.
  contentType.clear();
  cookies.clear();
  formVars.clear();
}

void request_rec::applyQueryOverrides() {
  queryVars.clear();
  parseUrlVars(urlParts.query, queryVars);

  // Handled before "method", so a query content type also decides how "content" is parsed below.
  if (const std::string type = queryVars.get("content-type"); !type.empty()) {
    contentType = type;
    headers.set("content-type", type);
    queryVars.remove("content-type");
  }
  // With "?method=put&content=abc" and no content type, the method becomes kPut, contentType
  // "application/json" and formVars holds content "abc". Unknown names are ignored, but "method"
  // and "content" are still removed.
  if (const std::string name = toLower(queryVars.get("method")); !name.empty()) {
    const auto known = std::find(std::begin(kQueryMethods), std::end(kQueryMethods), name);
    if (known != std::end(kQueryMethods)) {
      method = static_cast<int>(known - std::begin(kQueryMethods));
      if (method == kPost || method == kPut) {
        if (contentType.empty()) contentType = "application/json";
        if (const std::string content = queryVars.get("content"); !content.empty()) {
          if (contentType == "application/x-www-form-urlencoded") {
            parseUrlVars(content, formVars);
          } else {
            formVars.set("content", content);
          }
        }
        headers.set("content-type", contentType);
      }
    }
    queryVars.remove("method");
    queryVars.remove("content");
  }
  if (const std::string accept = queryVars.get("accept"); !accept.empty()) {
    headers.set("accept", accept);
    queryVars.remove("accept");
  }
  // Query credentials replace those of an Authorization header only when authType has this value
  // and both userid and password are non-empty.
  if (queryVars.get("authType") == "X_CORVANTIS_NOSESSION" && !queryVars.get("userid").empty() &&
      !queryVars.get("password").empty()) {
    user = queryVars.get("userid");
    password = queryVars.get("password");
  }
}

// Returns a response when the body is refused and nothing when it was read or ignored. A multipart
// body is left unread here and skipped after the response.
std::optional<Responded> request_rec::parse_form_vars() {
  constexpr const char* kOrigin = "request_rec::parse_form_vars";
  if (contentLength == 0) return std::nullopt;
  const bool formEncoded = contentType.starts_with("application/x-www-form-urlencoded");
  if (!formEncoded && !readsWholeBody(contentType)) {
    if (contentType.starts_with("multipart/form-data")) {
      logMsg(kDebug, kOrigin, "Only handle application/x-www-form-urlencoded data");
      return std::nullopt;
    }
    logMsg(kDebug, kOrigin, "Only handle application/x-www-form-urlencoded, application/json, or */xml mime types");
    return unsupportedMediaType();
  }

  // Only for HTTP/1.1 (version 2); removing "expect" keeps a second call from sending another 100.
  if (version >= 2 && equalsIgnoreCase(headers.get("expect"), "100-continue")) {
    stream_.write("HTTP/1.1 100 Continue\r\n\r\n");
    stream_.flush();
    headers.remove("expect");
  }
  // The buffer grows with what arrives, so an announced length alone
  // allocates nothing.
  const auto length = static_cast<std::size_t>(contentLength);
  std::string body;
  std::size_t filled = 0;
  while (filled < length) {
    // For a length of 200000 the buffer grows to 65536, 131072, 196608 and then 200000.
    if (filled == body.size()) body.resize(std::min(length, filled + kBodyChunk));
    const std::size_t received = readBody(body.data() + filled, body.size() - filled);
    if (received == 0) break;
    filled += received;
  }
  body.resize(filled);
  // A short body answers 400; only bodies that are not form-encoded log the shortfall.
  if (filled < length) {
    if (!formEncoded) {
      logMsg(kError, kOrigin, "Expected %d bytes of content but got %d", static_cast<int>(contentLength),
             static_cast<int>(body.size()));
    }
    return badRequest();
  }
  // Form bodies become name=value pairs; any other accepted type is stored whole as "content".
  if (formEncoded) {
    parseUrlVars(body, formVars);
  } else {
    formVars.set("content", body);
  }
  return std::nullopt;
}

}  // namespace qrl
