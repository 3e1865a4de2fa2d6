#include "httpserver/Authenticator.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "httpserver/RequestRecord.h"
#include "logging/Logger.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "request_rec::authenticate";
constexpr const char* kFailure = "Authentication Failure";

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Comparing digests hides the length of the common prefix and of the texts.
  const Digest left = sha256(a);
  const Digest right = sha256(b);
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0 && a.size() == b.size();
}

Authenticator::Authenticator(const ServerContext& server)
    : sessions_(server.csrfEnabled ? std::make_unique<SessionManager>(server.csrfRotationMinutes) : nullptr) {}

Authenticator::Authenticator(std::unique_ptr<SessionManager> sessions) : sessions_(std::move(sessions)) {}

std::optional<Responded> Authenticator::authenticate(request_rec& request) {
  const auto& users = request.server().users;
  const bool known = users && !request.user.empty() && users->contains(request.user);
  const std::string& stored = known ? users->get(request.user) : request.user;
  const bool passwordMatches = constantTimeEquals(stored, request.password);
  if (!known || request.password.empty() || !passwordMatches) return request.authenticationRequired(kFailure);
  if (sessions_ && request.changesState()) {
    if (std::optional<Responded> refused = checkToken(request)) return refused;
  }
  logMsg(kTrace, kOrigin, "Successfully authenticated user %s", request.user.c_str());
  return std::nullopt;
}

std::optional<Responded> Authenticator::checkToken(request_rec& request) {
  const std::string& user = request.user;
  const std::string& address = request.clientAddress;
  if (!sessions_->hasToken(user, address)) {
    // The first state-changing request of this user from this address.
    request.csrfToken = sessions_->createTokenIfAbsent(user, address);
    if (request.csrfToken.empty()) return request.internalError();
    return std::nullopt;
  }
  // Renewed first, so that an expired token no longer counts.
  const std::string current = sessions_->refreshToken(user, address);
  if (current.empty()) return request.internalError();
  const bool valid = constantTimeEquals(request.csrfToken, current);
  request.csrfToken = current;
  if (!valid) {
    logMsg(kWarn, kOrigin, "Invalid token presented by user %s at ip %s, rejected request.", user.c_str(),
           address.c_str());
    // Not a login failure: the answer carries the current token and no
    // WWW-Authenticate, so a browser retries instead of asking for a password.
    return request.forbidden();
  }
  return std::nullopt;
}

std::string Authenticator::responseToken(const request_rec& request) {
  return sessions_ ? sessions_->getToken(request.user, request.clientAddress) : std::string();
}

}  // namespace qrl
