#include "httpclient/CsrfTokenStore.h"

namespace qrl {

CsrfTokenStore& CsrfTokenStore::instance() {
  static CsrfTokenStore* const store = new CsrfTokenStore();
  return *store;
}

std::string CsrfTokenStore::key(std::string_view server, std::string_view user) {
  // A line break cannot occur in a server's name, so the pair stays unambiguous.
  std::string joined(server);
  joined.push_back('\n');
  joined.append(user);
  return joined;
}

void CsrfTokenStore::put(std::string_view server, std::string_view user, std::string_view token) {
  if (user.empty() || token.empty()) return;
  std::lock_guard guard(lock_);
  tokens_.set(key(server, user), token);
}

std::string CsrfTokenStore::get(std::string_view server, std::string_view user) const {
  if (user.empty()) return {};
  std::lock_guard guard(lock_);
  return tokens_.get(key(server, user));
}

}  // namespace qrl
