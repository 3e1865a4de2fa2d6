// request_rec: the request being answered on one connection, and the code
// that reads it, dispatches it to a handler and writes the response.
//
//   request_rec request(stream, "127.0.0.1", context, id);
//   while (request.answer()) request.reset();   // roughly what a connection does
//
// answer() reads one request (request line, headers, URL, query overrides),
// runs the guard and calls the handler of the longest registered path
// prefix (ServerContext.h). Every function that completes a response
// returns a Responded, and so does every handler: a response ends by
// returning it, and code that forgets to answer does not compile. Each
// answered request writes one access-log line.
//
// Malformed requests are answered with error pages (400, 405, 413, 414, 415)
// and close the connection. The head of a request and each part of its body
// must arrive within the server's time limits (ServerContext.h), or the
// connection is closed. A state-changing request (POST, PUT, DELETE, also
// by the query's method) that a browser sent from a page of another origin
// than the server's own is refused with 403: its "Origin" header (or, without
// one, its "Referer") names another scheme, host or port than the request's
// Host, or its "Sec-Fetch-Site" is neither "same-origin" nor "none". Clients
// that send none of these (curl, scripts) are not affected. Bodies are read by parse_form_vars(); a body a
// handler left unread is skipped before the next request.
//
// Response headers: the `headers` map holds the request's headers (names
// lower-cased, except the ones with fields of their own) and the headers
// that the handler adds; the response writes every entry back except
// content-type and content-length. A name or value containing CR or LF is
// dropped with a warning.
//
// A request_rec belongs to one thread; the context is shared read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/Responded.h"
#include "httpserver/ServerContext.h"
#include "httpserver/UrlParts.h"
#include "platform/DateTime.h"
#include "platform/KeyedTextList.h"
#include "transport/SocketStream.h"

namespace qrl {

class request_rec {
 public:
  enum Method : int { kGet = 0, kHead = 1, kPost = 2, kDelete = 3, kPut = 4 };
  enum Stage : int { kReading = 0, kWriting = 1, kWaiting = 2 };
  static constexpr std::size_t kMaxTokenLength = 4095;
  static constexpr const char* kServerName = "Corvantis HTTP Server (Linux)";

  request_rec(SocketStream& stream, std::string clientAddress, ServerContext& server, int clientId = 0);
  virtual ~request_rec() = default;
  request_rec(const request_rec&) = delete;
  request_rec& operator=(const request_rec&) = delete;

  // Answers one request. False when the connection must end: the response
  // closed it, the peer went away, or a stream error ended it.
  bool answer();
  // Clears the per-request fields before the next request on the connection.
  // The content type, credentials, cookies and form variables stay.
  void reset();
  // Whether the buffered input holds a whole request head (the request line
  // of an HTTP/0.9 request, else everything through the blank line), so that
  // answer() can read it without waiting.
  bool headBuffered() const;
  // The next answer() reads the head until `deadline` instead of the
  // server's head limit from now.
  void setHeadDeadline(std::chrono::steady_clock::time_point deadline) { headDeadline_ = deadline; }

  // --- Response writing. Nothing of the head is written for HTTP/0.9. ---
  // The status line and the common headers (Date, Server, the `headers`
  // entries, Location, Connection, X-CSRF-Token).
  void beginResponse(int code, std::string_view reason);
  void writeHeader(std::string_view name, std::string_view value);
  void writeContentType(std::string_view type) { writeHeader("Content-Type", type); }
  void writeContentLength(std::int64_t length);
  // Ends the head.
  void endHeaders();
  // Writes body bytes; nothing for a HEAD request.
  void writeBody(std::string_view bytes);
  Responded endResponse();
  // The whole response: status, Content-Type, Content-Length (none for
  // HEAD; none and the connection closed afterwards when `length` < 0),
  // body.
  Responded respond(int code, std::string_view reason, std::string_view type, std::int64_t length,
                    std::string_view body);
  Responded respond(int code, std::string_view reason, std::string_view type, std::string_view body) {
    return respond(code, reason, type, static_cast<std::int64_t>(body.size()), body);
  }

  // --- Error pages. All but 304 close the connection afterwards. ---
  Responded badRequest();
  Responded forbidden();
  Responded notFound();
  Responded methodNotAllowed(std::string_view allow);
  Responded payloadTooLarge();
  Responded uriTooLong();
  Responded unsupportedMediaType();
  Responded internalError();
  Responded notModified();
  Responded authenticationRequired(std::string_view message);
  Responded seeOther(std::string_view location);
  // Logs the abort, closes the connection and completes with status 0.
  Responded abort_request();

  // Reads the body by its content type into `formVars` (url-encoded pairs,
  // or the whole body as "content"). When it answers instead (400 when the
  // body ends early, 415 for a type it does not read) it returns that
  // response, which the handler returns.
  std::optional<Responded> parse_form_vars();

  // Applies the query's overrides of method, content, content type and
  // accept header, and the query credentials. Handlers may apply them again.
  void applyQueryOverrides();

  const ServerContext& server() const { return server_; }
  SocketStream& output() { return stream_; }
  static const char* methodText(int method);
  // POST, PUT and DELETE.
  bool changesState() const { return method == kPost || method == kPut || method == kDelete; }

  // --- The request (names as in the rest of the request layer). ---
  DateTime started;
  int clientId;
  int status = 0;
  int stage = kReading;
  std::string clientAddress;
  int version = 1;  // 0 HTTP/0.9, 1 HTTP/1.0, 2 HTTP/1.1, 3 another HTTP/1.x
  int method = kGet;
  std::string methodName;
  bool keepAlive = false;
  DateTime ifModifiedSince = -1;
  std::string requestLine;  // method, URI and protocol as received
  std::string uri;
  std::string hostHeader;
  std::string referer;
  bool hasRange = false;
  std::int64_t rangeFirst = 0;
  std::int64_t rangeLast = -1;  // -1: to the end
  std::string contentType;
  std::int64_t contentLength = 0;
  std::string csrfToken;
  HeaderMap headers;
  UrlParts urlParts;
  std::vector<std::string> pathSegments;
  std::string user;
  std::string password;
  HeaderMap cookies;
  HeaderMap queryVars;
  HeaderMap formVars;
  std::string location;
  std::int64_t headerSize = 0;

 protected:
  // Closes the connection. A connection that counts against the server's
  // limit stops counting here, before the peer can see the close and come
  // back.
  virtual void closeConnection() { stream_.close(); }

 private:
  Responded answerOne();
  Responded dispatch();
  void finishResponse(int completedStatus);
  // Reads what has arrived of the body, up to `count` bytes, waiting at most
  // the body time limit; 0 when nothing came.
  std::size_t readBody(char* buffer, std::size_t count);
  void skipUnreadBody();

  // Reading the request (RequestParser.cpp). A request that cannot be read
  // is answered (or aborted) where the fault is found; refuse() then leaves
  // the parser for answer(), carrying that response. Only malformed or
  // broken-off requests take this way.
  struct Refused {
    int status;
  };
  [[noreturn]] static void refuse(Responded response) { throw Refused{response.status()}; }
  void readRequestLine();
  void readHeaders();
  void readHeader();
  void applyHeader(const std::string& name, std::string& value);
  void checkHost();
  void parseContentLength(const std::string& value);
  void parseRange(std::string_view value);
  void parseAuthorization(std::string_view value);
  void resolveUrl();
  bool comesFromAnotherOrigin() const;
  Responded refuseForeignOrigin();
  int nextByte();
  int peekByte();
  bool atLineEnd();
  void skipLineEnd();

  // Error pages (RequestResponse.cpp).
  Responded errorResponse(bool close, int code, std::string_view reason, std::string_view message);
  std::string accessLogRequestLine() const;

  SocketStream& stream_;
  ServerContext& server_;
  std::uint64_t responseStart_ = 0;  // stream bytes written before this response
  std::uint64_t bodyStart_ = 0;      // ... before its body
  std::int64_t bodyUnread_ = 0;      // announced body bytes still in the stream
  bool contentLengthSeen_ = false;   // the request has a Content-Length header
  bool foreignOrigin_ = false;       // a browser sent it from a page of another origin
  bool firstRequest_ = true;         // no request has been read on the connection yet
  std::optional<std::chrono::steady_clock::time_point> headDeadline_;  // see setHeadDeadline
  std::string scratch_;              // reused token buffer of the parser
};

}  // namespace qrl
