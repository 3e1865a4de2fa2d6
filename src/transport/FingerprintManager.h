// FingerprintManager: the whitelist of server certificates that outgoing TLS
// connections are pinned to.
//
// A fingerprint is the lower-case hexadecimal SHA-256 digest of a
// certificate (64 characters). Texts are normalised before use: every ":",
// blank, tab and line feed is removed and letters are lower-cased, so
// "AB:CD:ef 01" and "abcdef01" are the same entry. While the whitelist is
// disabled (the default) every certificate is allowed, whatever the set holds.
//
// getInstance() gives the process's whitelist, created on first use and never
// deleted; the start-up fills it from `fingerprint_whitelist`. All operations
// are thread-safe.
#pragma once

#include <cJSON.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace qrl {

class FingerprintManager {
 public:
  static FingerprintManager& getInstance();

  void setEnabled(bool on) { enabled_ = on; }
  bool isEnabled() const { return enabled_; }

  // Adds the normalised text (once).
  void addFingerprint(std::string_view text);
  // Adds the strings of a JSON array, in order. False, adding nothing, when
  // `array` is no array, is empty or holds anything but strings.
  bool addFingerprints(const cJSON* array);

  // Whether a certificate with this SHA-256 digest may be connected to.
  bool isAllowedDigest(const unsigned char* digest, std::size_t length);
  // Whether the normalised `fingerprint` may be connected to.
  bool isAllowed(const std::string& fingerprint);

  // Two lower-case hexadecimal digits per byte.
  static std::string fingerprintOfDigest(const unsigned char* digest, std::size_t length);
  static std::string normalize(std::string_view text);

 private:
  std::atomic<bool> enabled_{false};
  std::mutex lock_;
  std::set<std::string, std::less<>> fingerprints_;
};

}  // namespace qrl
