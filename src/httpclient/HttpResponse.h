// HttpResponse: one HTTP response read from a client connection with
// http-parser.
//
//   HttpResponse response(stream, url, false, server, user, HttpResponse::kDefaultMaxBodySize);
//   response.processResponse(30000);      // the status line and the headers
//   if (response.headersComplete()) body = response.getBody(30000);
//
// HttpClient (HttpClient.h) creates it right after it has written a request.
// processResponse() reads until the header block is complete; getBody()
// reads the rest and gives the body with the chunked coding removed and
// nothing else decoded. Both wait at most their time-out in all, and are
// not raised to: failures are logged and recorded.
//
// A response whose header block does not arrive complete and valid in time
// is never complete; statusCode() and reason() then tell why: 403 "SSL
// Required" when the server answered with a TLS alert (a TLS port spoken to
// in plain text), 500 "Invalid content received from server" for anything
// else that is not HTTP and for a connection that failed or closed, 0 after
// a time-out.
//
// getBody() gives the empty text, and bodyFailure() the reason, when the
// body does not arrive in full (shorter than its Content-Length, a chunked
// body cut off, no end before the time-out) or is longer than
// `maxBodySize` bytes (0: no limit), which is never read into memory: the
// connection is closed at once.
//
// Header names compare without regard to case; of two headers with one
// name the later is kept. A "Connection: close" header clears keepAlive.
// After the message the connection is closed unless keepAlive holds. A
// non-empty "x-csrf-token" header is stored in the CsrfTokenStore for
// `server` and `user`.
//
// `abortCheck`, when set, is asked at least every 100 ms while waiting; when
// it answers true, reading stops as after a time-out.
//
// A response shares its connection with the client that made it, so it
// stays readable after the client is gone. One thread at a time.
#pragma once

#include <http_parser.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/KeyedTextList.h"
#include "transport/SocketStream.h"

namespace qrl {

class HttpResponse {
 public:
  static constexpr std::uint64_t kDefaultMaxBodySize = 64ull * 1024 * 1024;
  static constexpr std::size_t kReadBufferSize = 16500;
  static constexpr int kStatusSslRequired = 403;
  static constexpr int kStatusInvalidContent = 500;

  HttpResponse(std::shared_ptr<SocketStream> stream, std::string url, bool keepAlive, std::string server,
               std::string user, std::uint64_t maxBodySize, std::function<bool()> abortCheck = {});
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  void processResponse(int timeoutMs);
  std::string getBody(int timeoutMs);

  bool headersComplete() const { return headersComplete_; }
  int statusCode() const { return statusCode_; }
  const std::string& reason() const { return reason_; }
  const std::string& httpVersion() const { return httpVersion_; }
  const HeaderMap& headers() const { return headers_; }
  bool keepAlive() const { return keepAlive_; }
  // -1 while unknown (no Content-Length, chunked, or read until the end).
  std::int64_t contentLength() const { return contentLength_; }
  // Why getBody() gave no body: empty, "response body larger than <n>
  // bytes" or "response body incomplete".
  const std::string& bodyFailure() const { return bodyFailure_; }
  bool bodyTooLarge() const { return bodyTooLarge_; }

 private:
  enum State : int { kIdle = 1, kBegun = 2, kInField = 4, kInValue = 8, kInBody = 16 };

  static int onMessageBegin(http_parser* parser);
  static int onUrl(http_parser* parser, const char* data, std::size_t length);
  static int onHeaderField(http_parser* parser, const char* data, std::size_t length);
  static int onHeaderValue(http_parser* parser, const char* data, std::size_t length);
  static int onHeadersComplete(http_parser* parser);
  static int onBody(http_parser* parser, const char* data, std::size_t length);
  static int onMessageComplete(http_parser* parser);
  static const http_parser_settings kSettings;

  void storeHeader();
  // Waits until data (or the end of the input) can be read, at most until
  // the deadline; false on time-out or when the abort check says so.
  bool awaitData(std::chrono::steady_clock::time_point deadline);
  // Reads once and feeds what came (the end of the input when the peer has
  // closed) to the parser. False when the parser stopped short; `read`
  // receives the byte count.
  bool readAndParse(std::size_t& read);
  void logParserStop(const char* origin, std::size_t consumed, std::size_t read) const;
  // Records why the body is dropped and closes the connection.
  void failBody(std::string reason);

  HeaderMap headers_;
  std::string httpVersion_;
  int statusCode_ = 0;
  std::string reason_;
  std::string cachedBody_;
  std::string url_;
  std::string body_;
  std::int64_t contentLength_ = -1;
  bool headersComplete_ = false;
  bool messageComplete_ = false;
  bool bodyTooLarge_ = false;
  std::string bodyFailure_;
  std::string currentField_;
  std::string currentValue_;
  bool aborted_ = false;
  http_parser parser_{};
  int state_ = kIdle;
  std::shared_ptr<SocketStream> stream_;
  std::unique_ptr<char[]> buffer_;  // kReadBufferSize bytes, made on the first read
  bool keepAlive_;
  std::string server_;
  std::string user_;
  std::uint64_t maxBodySize_;
  std::function<bool()> abortCheck_;
};

}  // namespace qrl
