/*
 * Reads one HTTP response from a shared stream by feeding raw bytes to http-parser. The parser
 * calls static callbacks that rebuild the header pairs, record the status and length, and append
 * body bytes under the size limit. processResponse() must run first: it reads until the header
 * block is complete or a failure sets a status and reason. getBody() then keeps feeding the same
 * parser until the message ends, the limit trips or the deadline passes. Failed bodies close the
 * connection, and a good one is cached for later calls. Both readers slice their waits so an abort
 * check can stop them.
 */
#include "httpclient/HttpResponse.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "httpclient/CsrfTokenStore.h"
#include "logging/Logger.h"
#include "platform/Text.h"

namespace qrl {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices this long so that the abort check is asked often.
constexpr int kAbortCheckIntervalMs = 100;

// parser->data is set to the owning response in the constructor, so each callback reaches its
// object through here.
HttpResponse* owner(http_parser* parser) {
  return static_cast<HttpResponse*>(parser->data);
}

// A TLS record of type alert (21), level fatal (2), handshake failure (40):
// what a TLS server answers to a plain-text request.
bool isTlsHandshakeAlert(const char* bytes, std::size_t read) {
  // The read > 6 test keeps bytes[6] inside what was actually read.
  return read > 6 && bytes[0] == 0x15 && bytes[5] == 0x02 && bytes[6] == 0x28;
}

}  // namespace

// One table serves all responses: the callbacks are static and find their object through
// parser->data.
const http_parser_settings HttpResponse::kSettings = [] {
  http_parser_settings settings{};
  settings.on_message_begin = &HttpResponse::onMessageBegin;
  settings.on_url = &HttpResponse::onUrl;
  settings.on_header_field = &HttpResponse::onHeaderField;
  settings.on_header_value = &HttpResponse::onHeaderValue;
  settings.on_headers_complete = &HttpResponse::onHeadersComplete;
  settings.on_body = &HttpResponse::onBody;
  settings.on_message_complete = &HttpResponse::onMessageComplete;
  return settings;
}();

HttpResponse::HttpResponse(std::shared_ptr<SocketStream> stream, std::string url, bool keepAlive, std::string server,
                           std::string user, std::uint64_t maxBodySize, std::function<bool()> abortCheck)
    : url_(std::move(url)),
      stream_(std::move(stream)),
      keepAlive_(keepAlive),
      server_(std::move(server)),
      user_(std::move(user)),
      maxBodySize_(maxBodySize),
      abortCheck_(std::move(abortCheck)) {
  http_parser_init(&parser_, HTTP_RESPONSE);
  // The parser points at this object, so it must not be relocated; the deleted copy operations
  // also keep the implicit moves from being declared.
  parser_.data = this;
}

int HttpResponse::onMessageBegin(http_parser* parser) {
  HttpResponse* self = owner(parser);
  logMsg(kTrace, "HttpResponse::on_message_begin", "Response started");
  self->state_ = kBegun;
  // Drops any half-built pair so headers never carry over from an earlier message.
  self->currentField_.clear();
  self->currentValue_.clear();
  return 0;
}

int HttpResponse::onUrl(http_parser*, const char*, std::size_t) {
  logMsg(kError, "HttpResponse::on_url", "Got response url - we really shouldn't since we are a client");
  return 0;
}

int HttpResponse::onHeaderField(http_parser* parser, const char* data, std::size_t length) {
  HttpResponse* self = owner(parser);
  // http-parser may split a name or value over several calls. Consecutive name pieces are
  // appended, and a name arriving after a value means the previous pair is whole, so it is stored
  // first.
  switch (self->state_) {
    case kBegun:
    case kInField: self->currentField_.append(data, length); break;
    case kInValue:
      self->storeHeader();
      self->currentField_.assign(data, length);
      self->currentValue_.clear();
      break;
    default: logMsg(kError, "HttpResponse::on_header_field", "Invalid State: %d", self->state_); return -1;
  }
  self->state_ = kInField;
  return 0;
}

int HttpResponse::onHeaderValue(http_parser* parser, const char* data, std::size_t length) {
  HttpResponse* self = owner(parser);
  if (self->state_ != kInField && self->state_ != kInValue) {
    logMsg(kError, "HttpResponse::on_header_value", "InvalidState: %d", self->state_);
    return -1;
  }
  self->currentValue_.append(data, length);
  self->state_ = kInValue;
  return 0;
}

int HttpResponse::onHeadersComplete(http_parser* parser) {
  HttpResponse* self = owner(parser);
  // The last pair has no following name to trigger storeHeader(), so it is stored here when both
  // its name and value are non-empty.
  if (!self->currentField_.empty() && !self->currentValue_.empty()) self->storeHeader();
  self->currentField_.clear();
  self->currentValue_.clear();
  self->headersComplete_ = true;
  self->state_ = kInBody;
  // http-parser reports "unknown" as all ones.
  self->contentLength_ = parser->content_length == std::numeric_limits<std::uint64_t>::max()
                             ? -1
                             : static_cast<std::int64_t>(parser->content_length);
  self->httpVersion_ = std::to_string(parser->http_major) + "." + std::to_string(parser->http_minor);
  self->statusCode_ = static_cast<int>(parser->status_code);
  const std::string& token = self->headers_.get("x-csrf-token");
  // Done at header time, so the token is stored even if the body later fails.
  if (!token.empty()) CsrfTokenStore::instance().put(self->server_, self->user_, token);
  return 0;
}

int HttpResponse::onBody(http_parser* parser, const char* data, std::size_t length) {
  HttpResponse* self = owner(parser);
  // With a limit of 100, 90 bytes held and a 20-byte piece, 110 > 100: the flag is set and the
  // nonzero return stops the parser. body_ therefore never exceeds the limit.
  if (self->maxBodySize_ != 0 && self->body_.size() + length > self->maxBodySize_) {
    self->bodyTooLarge_ = true;
    return -1;
  }
  self->body_.append(data, length);
  return 0;
}

int HttpResponse::onMessageComplete(http_parser* parser) {
  HttpResponse* self = owner(parser);
  logMsg(kTrace, "HttpResponse::on_message_complete", "Response complete.  Code: %d Reason: %s", self->statusCode_,
         self->reason_.c_str());
  // A connection that is not kept alive is closed as soon as the message ends.
  if (!self->keepAlive_ && self->stream_) self->stream_->close();
  self->messageComplete_ = true;
  self->state_ = kIdle;
  // Whatever follows the message is not ours to read.
  http_parser_pause(parser, 1);
  return 0;
}

void HttpResponse::storeHeader() {
  if (equalsIgnoreCase(currentField_, "connection") && equalsIgnoreCase(currentValue_, "close")) keepAlive_ = false;
  headers_.set(currentField_, currentValue_);
}

bool HttpResponse::awaitData(Clock::time_point deadline) {
  while (true) {
    if (abortCheck_ && abortCheck_()) return false;
    // Rounding up turns a fraction of a millisecond left into 1, so only a deadline actually
    // passed returns false.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // With an abort check, 250 ms left is waited as 100, 100 and 50 with the check asked before
    // each. Without one, a single wait covers the remaining time, capped at 2^30 ms.
    const int slice = abortCheck_ ? static_cast<int>(std::min<long long>(left, kAbortCheckIntervalMs))
                                  : static_cast<int>(std::min<long long>(left, 1 << 30));
    if (stream_->waitFor(slice)) return true;
  }
}

bool HttpResponse::readAndParse(std::size_t& read) {
  // Allocated without zeroing, because each read overwrites the bytes that are then parsed.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
  read = stream_->read(buffer_.get(), kReadBufferSize);
  if (read == 0 && !stream_->eof()) return true;  // a spurious wake-up: nothing to parse yet
  // When the peer has closed, a zero length tells http-parser the input ended, which completes a
  // body read until the close.
  const std::size_t consumed = http_parser_execute(&parser_, &kSettings, buffer_.get(), read);
  // A pause after the message counts as a stop here too, so callers check messageComplete_ or
  // headersComplete_ to tell success from error.
  return consumed == read && HTTP_PARSER_ERRNO(&parser_) == HPE_OK;
}

void HttpResponse::logParserStop(const char* origin, std::size_t consumed, std::size_t read) const {
  const auto error = HTTP_PARSER_ERRNO(&parser_);
  logMsg(kError, origin, "Parser only processed %zu out of %zu bytes. Error: %s Description: %s", consumed, read,
         http_errno_name(error), http_errno_description(error));
}

void HttpResponse::failBody(std::string reason) {
  bodyFailure_ = std::move(reason);
  if (stream_) stream_->close();
  state_ = kIdle;
}

void HttpResponse::processResponse(int timeoutMs) {
  constexpr const char* kOrigin = "HttpResponse::processResponse";
  state_ = kIdle;
  if (!stream_) {
    logMsg(kWarn, kOrigin, "Attempting to read from a deleted stream.  Has the HttpClient been deleted?");
    aborted_ = true;
  }
  body_.clear();
  // One deadline for the whole header block, however many reads it takes.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  try {
    while (!headersComplete_ && !aborted_) {
      // A time-out or abort leaves the status at 0 and headersComplete() false.
      if (!awaitData(deadline)) return;
      std::size_t read = 0;
      const bool parsed = readAndParse(read);
      if (headersComplete_) break;  // the body's reader reports what went wrong there
      // The peer closed and the parser got its end of input without finishing the headers.
      if (read == 0 && stream_->eof()) {
        logMsg(kError, kOrigin, "Connection to %s closed before the response headers were complete", url_.c_str());
        statusCode_ = kStatusInvalidContent;
        reason_ = "Invalid content received from server";
        aborted_ = true;
        break;
      }
      if (parsed) continue;
      const std::size_t consumed = parser_.nread;
      // Checked on the raw bytes because a TLS alert is not HTTP and stops the parser at once.
      if (isTlsHandshakeAlert(buffer_.get(), read)) {
        logMsg(kError, kOrigin, "Handshake failed.  Are you sure you are using SSL?");
        statusCode_ = kStatusSslRequired;
        reason_ = "SSL Required";
      } else {
        logParserStop(kOrigin, consumed, read);
        statusCode_ = kStatusInvalidContent;
        reason_ = "Invalid content received from server";
      }
      aborted_ = true;
    }
  } catch (const StreamError& error) {
    logMsg(kError, kOrigin, "Exception while reading response from %s. Error: %s", url_.c_str(), error.what());
    statusCode_ = kStatusInvalidContent;
    reason_ = "Invalid content received from server";
    aborted_ = true;
  }
  // An aborted response never reports complete headers, whatever the parser had reached.
  if (aborted_) headersComplete_ = false;
}

std::string HttpResponse::getBody(int timeoutMs) {
  constexpr const char* kOrigin = "HttpResponse::getBody";
  logMsg(kTrace, kOrigin, "Attempting to read body as single string. m_contentLength: %lld",
         static_cast<long long>(contentLength_));
  // A second call returns the cached body without reading. A zero Content-Length or a recorded
  // failure returns it still empty.
  if (!cachedBody_.empty() || contentLength_ == 0 || !bodyFailure_.empty()) return cachedBody_;
  if (!stream_) {
    logMsg(kWarn, kOrigin, "Attempted to read from a deleted stream.  Has the HttpClient been deleted?");
    return std::string(1, '\xFF');
  }
  // Flagged before any read: a Content-Length of 100 MiB against a 64 MiB limit skips the loop and
  // goes straight to closing.
  if (maxBodySize_ != 0 && contentLength_ > 0 && static_cast<std::uint64_t>(contentLength_) > maxBodySize_) {
    bodyTooLarge_ = true;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  try {
    // state_ stays kInBody only until the message completes or failBody runs, so a finished body
    // needs no further read.
    while (state_ == kInBody && !bodyTooLarge_ && awaitData(deadline)) {
      std::size_t read = 0;
      if (readAndParse(read)) continue;
      // Only an unexplained parser stop on real bytes is logged. Hitting the limit, the pause
      // after a complete message and the end-of-input call are covered by the checks below.
      if (!bodyTooLarge_ && !messageComplete_ && read > 0) logParserStop(kOrigin, parser_.nread, read);
      break;
    }
  } catch (const StreamError& error) {
    logMsg(kError, kOrigin, "Exception while reading response from %s. Error: %s", url_.c_str(), error.what());
  }
  if (bodyTooLarge_) {
    logMsg(kError, kOrigin, "Response body from %s is larger than %llu bytes; connection closed", url_.c_str(),
           static_cast<unsigned long long>(maxBodySize_));
    failBody("response body larger than " + std::to_string(maxBodySize_) + " bytes");
    return {};
  }
  // For example, a Content-Length of 500 with 300 bytes by the deadline fails here.
  if (contentLength_ >= 0 && static_cast<std::uint64_t>(contentLength_) != body_.size()) {
    logMsg(kError, kOrigin, "Body length %zu is not equal to content-length %lld.", body_.size(),
           static_cast<long long>(contentLength_));
    failBody("response body incomplete");
    return {};
  }
  // Catches chunked or read-until-close bodies whose end never came.
  if (!messageComplete_) {
    logMsg(kError, kOrigin, "Response body from %s incomplete", url_.c_str());
    failBody("response body incomplete");
    return {};
  }
  cachedBody_ = std::move(body_);
  // A moved-from string is valid but unspecified, so it is emptied explicitly.
  body_.clear();
  logMsg(kTrace, kOrigin, "Read body as single string. m_body: %s", cachedBody_.c_str());
  return cachedBody_;
}

}  // namespace qrl
