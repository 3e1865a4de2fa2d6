/*
 * Brings the configuration's secret items into the key store's encrypted form and records the
 * store's identity hash. encryptConfigurationFile reads the hash, runs encryptConfigurationItem
 * over the three secret keys in order and stops at the first nonzero code. It writes the hash only
 * after every item has succeeded. Each item is either left alone when empty, test-decrypted when
 * already encrypted, converted when it has the "AES:" form, or else encrypted from its plain text.
 */
#include "config/ConfigEncryption.h"

#include <sodium.h>

#include "config/EncryptedValue.h"
#include "logging/Logger.h"

namespace qrl {
namespace {

constexpr const char* kKeyHashItem = "data_security_key_hash";
constexpr std::string_view kSecretKeys[] = {"script_resource_passphrase", "script_resource_password", "rap_password"};
constexpr int kNoEngine = 8;

// The key store's identity hash, after comparing it with the recorded one;
// empty when it cannot be made.
std::string checkKeyHash(ConfigEngine& engine) {
  std::string hash;
  if (getKeyHash(hash) != kBlobOk) {
    logMsg(kWarn, "encryptConfigurationFile", "Unable to retrieve data protection ID hash");
    return {};
  }
  const std::string recorded = engine.getItem(kKeyHashItem);
  // A mismatch is only logged. The current hash is still returned and can replace the recorded
  // one.
  if (!recorded.empty() && recorded != hash) {
    logMsg(kWarn, "encryptConfiguratonFile",
           "Data Security Key Hash value does not match expected value, key may have been moved and/or modified.");
  }
  return hash;
}

}  // namespace

int encryptConfigurationFile(ConfigEngine* engine) {
  if (engine == nullptr) return kNoEngine;
  const std::string hash = checkKeyHash(*engine);
  for (std::string_view key : kSecretKeys) {
    if (const int code = encryptConfigurationItem(*engine, key); code != 0) return code;
  }
  // Recorded only once every secret opens with this key store: after a
  // failed start the hash still names the store the secrets belong to.
  if (!hash.empty()) engine->writeItem(kKeyHashItem, hash, false);
  return kConfigurationEncrypted;
}

int encryptConfigurationItem(ConfigEngine& engine, std::string_view key) {
  constexpr const char* kOrigin = "encryptConfigurationItem";
  const std::string value = engine.getItem(key);
  // An empty or absent item needs no work and counts as success.
  if (value.empty()) return 0;
  const int keyLength = static_cast<int>(key.size());
  if (isEncryptedValue(value)) {
    std::string plain;
    // Decryption only proves that the key store opens the value. The plain text is wiped right
    // afterwards and is never stored.
    const int code = decryptText(value, plain);
    sodium_memzero(plain.data(), plain.size());
    if (code != kBlobOk) logMsg(kError, kOrigin, "Failed to decrypt value at key '%.*s'", keyLength, key.data());
    return code;
  }
  if (value.starts_with("AES:")) {
    std::string converted;
    if (const int code = convertLegacyValue(value, converted); code != kBlobOk) {
      logMsg(kError, kOrigin, "Failed to convert value at key '%.*s' to new encryption format (Error: %s)", keyLength,
             key.data(), errorText(code));
      return code;
    }
    // The converted value is written first. A failed write returns its code before setItem is
    // reached.
    if (const int code = engine.writeItem(key, converted, false); code != 0) return code;
    return engine.setItem(key, converted, false);
  }
  // Anything else is treated as plain text and handed to setEncryptedItem to be encrypted.
  return engine.setEncryptedItem(key, value, false);
}

}  // namespace qrl
