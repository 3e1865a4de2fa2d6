// Authenticator: Basic authentication and CSRF tokens for the HTTP server.
//
//   server.addUser("admin", password);
//   server.setRequestGuard(std::make_unique<Authenticator>(server.context()));
//
// A request must carry a configured user name (any letter case) and its
// password (exact; compared in constant time), from its Authorization
// header or the query's X_CORVANTIS_NOSESSION credentials; otherwise it is
// answered 401 with "WWW-Authenticate: Basic".
//
// With CSRF tokens on, every POST, PUT and DELETE must also present the
// current token of its user at its client address in "X-CSRF-Token". The
// first such request of a user from an address is accepted without one
// and its response carries the new token; each later one must present the
// current token and its response carries the token, renewed when it has
// expired. A request refused only for its token is answered 403 "Forbidden"
// with the current token (and no WWW-Authenticate: the login was right). A
// GET presenting any token value is told the current one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "httpserver/RequestGuard.h"
#include "httpserver/ServerContext.h"
#include "httpserver/SessionManager.h"

namespace qrl {

class Authenticator : public RequestGuard {
 public:
  // CSRF tokens as the server's settings say (csrfEnabled, rotation).
  explicit Authenticator(const ServerContext& server);
  // CSRF tokens from `sessions`, or none when it is null.
  explicit Authenticator(std::unique_ptr<SessionManager> sessions);

  std::optional<Responded> authenticate(request_rec& request) override;
  std::string responseToken(const request_rec& request) override;

  SessionManager* sessionManager() const { return sessions_.get(); }

 private:
  std::optional<Responded> checkToken(request_rec& request);

  std::unique_ptr<SessionManager> sessions_;
};

// Whether `a` and `b` are equal, in a time that does not depend on where
// they differ or on the length of their common prefix.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace qrl
