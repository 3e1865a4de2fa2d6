// CsrfTokenStore: the CSRF tokens that servers hand out in the response
// header "x-csrf-token", kept for the later POST, PUT and DELETE requests of
// the same user to the same server.
//
// Tokens are keyed by server ("scheme://host:port") and user name, so a
// token one server gave out is never sent to another. Names compare without
// regard to case. An empty user name or token stores nothing.
//
// instance() is the process's store, created on first use and never
// deleted. All operations are thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/KeyedTextList.h"

namespace qrl {

class CsrfTokenStore {
 public:
  static CsrfTokenStore& instance();

  void put(std::string_view server, std::string_view user, std::string_view token);
  // The last token stored for `user` at `server`, or the empty text.
  std::string get(std::string_view server, std::string_view user) const;

 private:
  static std::string key(std::string_view server, std::string_view user);

  mutable std::mutex lock_;
  HeaderMap tokens_;
};

}  // namespace qrl
