/*
 * Keeps the process-wide set of normalised certificate fingerprints behind a mutex and answers
 * whether a SHA-256 digest may be connected to. Digests become text through fingerprintOfDigest
 * and configured texts through normalize, so both reach the set lookup in the same lower-case hex
 * form. The enabled flag is checked first, and the lock is never taken while pinning is off.
 */
#include "transport/FingerprintManager.h"

#include <vector>

#include "platform/Text.h"

namespace qrl {

FingerprintManager& FingerprintManager::getInstance() {
  static FingerprintManager instance;
  return instance;
}

void FingerprintManager::addFingerprint(std::string_view text) {
  std::string fingerprint = normalize(text);
  std::lock_guard guard(lock_);
  fingerprints_.insert(std::move(fingerprint));
}

// Collects every string before adding any, so a non-string element part way through leaves the set
// unchanged.
bool FingerprintManager::addFingerprints(const cJSON* array) {
  if (!cJSON_IsArray(array)) return false;
  std::vector<std::string_view> texts;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, array) {
    if (!cJSON_IsString(element) || element->valuestring == nullptr) return false;
    texts.emplace_back(element->valuestring);
  }
  if (texts.empty()) return false;
  for (std::string_view text : texts) addFingerprint(text);
  return true;
}

bool FingerprintManager::isAllowedDigest(const unsigned char* digest, std::size_t length) {
  return !enabled_ || isAllowed(fingerprintOfDigest(digest, length));
}

bool FingerprintManager::isAllowed(const std::string& fingerprint) {
  if (!enabled_) return true;
  std::lock_guard guard(lock_);
  return fingerprints_.contains(fingerprint);
}

std::string FingerprintManager::fingerprintOfDigest(const unsigned char* digest, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // Each byte gives its high nibble, then its low one: 0xA5 becomes "a5".
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0f];
  }
  return text;
}

std::string FingerprintManager::normalize(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != ':' && c != ' ' && c != '\t' && c != '\n') kept += c;
  }
  return toLower(kept);
}

}  // namespace qrl
