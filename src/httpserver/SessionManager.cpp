/*
 * Builds session keys from the client address bytes plus the user name, makes tokens from OpenSSL
 * randomness, and renews them by age, all under one mutex. createTokenIfAbsent and refreshToken
 * build the key before locking and share refreshLocked. refreshLocked decides from tokenTimes_ and
 * tokens_ whether the stored token is still current.
 */
#include "httpserver/SessionManager.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <utility>

#include "logging/Logger.h"
#include "platform/Base64.h"

namespace qrl {
namespace {

constexpr int kTokenBytes = 64;
constexpr std::size_t kMaxKeyLength = 127;
constexpr DateTime kMillisPerMinute = 60000;

}  // namespace

SessionManager::SessionManager(std::uint16_t rotationMinutes, Clock clock)
    : rotationMinutes_(rotationMinutes), clock_(std::move(clock)) {}

std::string SessionManager::sessionKey(const std::string& user, const std::string& address) {
  std::array<unsigned char, 16> bytes{};
  std::size_t count = 0;
  // inet_pton fills 4 or 16 bytes; text that parses as neither family leaves count at 0.
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) {
    count = 4;
  } else if (inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) {
    count = 16;
  }
  std::string key;
  for (std::size_t i = count; i > 0; --i) key.append(std::to_string(bytes[i - 1])).append(":");
  if (count == 0) key.append(address).append(":");  // not an IP address: kept as it is
  key.append(user);
  // The cut counts the address part too, so a long user name loses its tail.
  if (key.size() > kMaxKeyLength) key.resize(kMaxKeyLength);
  return key;
}

std::string SessionManager::createCSRFToken() {
  std::array<unsigned char, kTokenBytes> bytes{};
  // The private generator is tried first and the public one only when it fails; empty is returned
  // only when both fail.
  if (RAND_priv_bytes(bytes.data(), kTokenBytes) != 1 && RAND_bytes(bytes.data(), kTokenBytes) != 1) {
    logMsg(kError, "SessionManager::createCSRFToken", "Unable to generate random nonce for CSRF token");
    return {};
  }
  std::replace(bytes.begin(), bytes.end(), static_cast<unsigned char>(0), static_cast<unsigned char>(1));
  return base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool SessionManager::hasToken(const std::string& user, const std::string& address) {
  std::lock_guard hold(lock_);
  return tokens_.contains(sessionKey(user, address));
}

std::string SessionManager::getToken(const std::string& user, const std::string& address) {
  std::lock_guard hold(lock_);
  const auto token = tokens_.find(sessionKey(user, address));
  return token == tokens_.end() ? std::string() : token->second;
}

std::string SessionManager::createTokenIfAbsent(const std::string& user, const std::string& address) {
  const std::string key = sessionKey(user, address);
  std::lock_guard hold(lock_);
  if (const auto token = tokens_.find(key); token != tokens_.end()) return token->second;
  return refreshLocked(key);
}

std::string SessionManager::refreshToken(const std::string& user, const std::string& address) {
  const std::string key = sessionKey(user, address);
  std::lock_guard hold(lock_);
  return refreshLocked(key);
}

std::string SessionManager::refreshLocked(const std::string& key) {
  const DateTime now = clock_();
  const auto made = tokenTimes_.find(key);
  const auto token = tokens_.find(key);
  // Current needs both entries and now within the window, e.g. rotation 10 and made at 1000000 ms:
  // kept through 1600000, renewed at 1600001.
  const bool current = made != tokenTimes_.end() && token != tokens_.end() &&
                       now <= made->second + DateTime{rotationMinutes_} * kMillisPerMinute;
  if (current) return token->second;
  std::string fresh = createCSRFToken();
  // A failed generation leaves the old entries untouched.
  if (fresh.empty()) return {};
  // The time is reset only when a new token is made, so the window counts from creation.
  tokenTimes_.insert_or_assign(key, now);
  tokens_.insert_or_assign(key, fresh);
  return fresh;
}

}  // namespace qrl
