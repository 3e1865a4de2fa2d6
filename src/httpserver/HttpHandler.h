// HttpHandler: the base of the URL handlers registered on the HTTP server.
//
// The server dispatches a request to the handler registered for the longest
// prefix of its path made of whole segments (HandlerRegistry.h) and calls
// callback() on the connection's thread; several callbacks run at once, so
// a handler keeps no per-request state of its own. callback() completes the
// response and returns what completed it: request.respond(...), one of the
// error responses, or the response-writing steps ending in
// request.endResponse(). A callback that throws a std::exception is
// answered 500 (or, once part of its response went out, its connection
// closed) and logged.
#pragma once

#include "httpserver/Responded.h"
#include "platform/DateTime.h"

namespace qrl {

class request_rec;

class HttpHandler {
 public:
  HttpHandler();
  virtual ~HttpHandler() = default;
  HttpHandler(const HttpHandler&) = delete;
  HttpHandler& operator=(const HttpHandler&) = delete;

  // The base version answers the server's status report: 200, text/html,
  // the number of requests served and the time since the server started.
  virtual Responded callback(request_rec& request);

  DateTime created() const { return created_; }

 private:
  DateTime created_;
};

}  // namespace qrl
