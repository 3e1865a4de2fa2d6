// SessionManager: the CSRF tokens of the HTTP server.
//
// A token belongs to one user at one client address (the key) and is 64
// random bytes from OpenSSL's private generator, with every zero byte
// replaced by 1, in Base64: 88 characters. A key's token is renewed by the
// first refresh after `rotationMinutes`, counted from when the token was
// made, not from its last use. Entries live as long as the manager.
//
// Every operation holds the manager's lock for its whole duration and may
// be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/KeyedTextList.h"

namespace qrl {

class SessionManager {
 public:
  using Clock = std::function<DateTime()>;

  explicit SessionManager(std::uint16_t rotationMinutes = 10, Clock clock = currentDateTime);
  virtual ~SessionManager() = default;
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Whether the key has a token.
  bool hasToken(const std::string& user, const std::string& address);
  // The key's current token, or empty.
  std::string getToken(const std::string& user, const std::string& address);
  // The key's token, made now when it has none; empty only when no random
  // bytes could be had. Two first requests that race both get the one token.
  std::string createTokenIfAbsent(const std::string& user, const std::string& address);
  // The key's token, renewed first when it has expired (made when absent);
  // empty when a token was needed and none could be made.
  std::string refreshToken(const std::string& user, const std::string& address);

  // A fresh token, or empty (logged) when the random generator fails.
  static std::string createCSRFToken();
  // "d:c:b:a:user" for the IPv4 address a.b.c.d (bytes last to first), the
  // sixteen bytes of an IPv6 address likewise; at most 127 characters.
  static std::string sessionKey(const std::string& user, const std::string& address);

 private:
  std::string refreshLocked(const std::string& key);

  // Keys compare case-insensitively, as user names do.
  std::map<std::string, DateTime, CaseInsensitiveLess> tokenTimes_;  // when each key's token was made
  std::map<std::string, std::string, CaseInsensitiveLess> tokens_;
  const std::uint16_t rotationMinutes_;
  const Clock clock_;
  std::mutex lock_;
};

}  // namespace qrl
