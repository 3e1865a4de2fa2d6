// RequestGuard: the access checks between a parsed request and its handler,
// supplied by the authentication layer and installed on the server
// (HttpServer::setRequestGuard) before it runs.
//
// The request layer calls authenticate() on servers with a user map, after
// the query overrides and before dispatch; the guard refuses a request by
// returning its completed response (request.authenticationRequired(...),
// request.internalError()) and lets it go on by returning nothing. When response
// headers are written for a request that carries a user and an
// "X-CSRF-Token" value, responseToken() gives the token the response hands
// out (empty: no header). Both are called from many connections at once.
#pragma once

#include <optional>
#include <string>

#include "httpserver/Responded.h"

namespace qrl {

class request_rec;

class RequestGuard {
 public:
  virtual ~RequestGuard() = default;
  virtual std::optional<Responded> authenticate(request_rec& request) = 0;
  virtual std::string responseToken(const request_rec& request) = 0;
};

}  // namespace qrl
