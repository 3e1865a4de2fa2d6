// Values encrypted in the older "AES:" form: "AES:" followed by Base64 (with padding) of
// AES-128-CBC ciphertext with an all-zero IV, whose last plaintext byte gives the number of
// padding bytes (1 to 16) to drop. They are only ever decrypted, to be converted to DP values.
//
// The legacy key is the text of the environment variable QUORLANE_LEGACY_AES_KEY, or a
// built-in default; its first 16 bytes are used.
#pragma once

#include <string>
#include <string_view>

namespace qrl {

// Decrypts `input` (a leading "AES:" is removed; with `base64` the rest is Base64) under `key`,
// or under the legacy key when `key` is empty. Returns a DataProtectionCode; failures are
// logged with the origin "aes_decrypt".
int legacyDecrypt(std::string_view input, std::string_view key, bool base64, std::string& out);

}  // namespace qrl
