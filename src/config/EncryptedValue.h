// Encrypted configuration values ("DP" values).
//
// A DP value is "DP:" followed by Base64 (standard alphabet, no padding) of the blob
//   offset 0   2 bytes   format version 1 (little-endian)
//          2   2 bytes   algorithm 1 (little-endian; the only one)
//          4  24 bytes   random nonce
//         28  n + 16     XChaCha20-Poly1305 (IETF, no additional data) ciphertext and tag
// The key of one value is HKDF-SHA-256 of the master key (config/KeyStore.h) with the nonce as
// salt and empty info. Values written before DP values existed start with "AES:" (see
// config/LegacyAes.h) and are converted with convertLegacyValue().
//
// Functions are thread-safe and return a DataProtectionCode.
#pragma once

#include <string>
#include <string_view>

#include "config/KeyStore.h"

namespace qrl {

// Longest plaintext accepted by encryptText().
inline constexpr std::size_t kMaxPlaintextBytes = 104857600;

// The DP value of `plain` (a fresh nonce each time). Empty input gives kInvalidArguments.
int encryptText(std::string_view plain, std::string& out);
// The plaintext of a DP value. With `text` set, `value` is the text form ("DP:" optional, line
// ends in the Base64 ignored); without, `value` is the blob itself.
int decryptText(std::string_view value, std::string& out, bool text = true);
// True when `value` starts with "DP:".
bool isEncryptedValue(std::string_view value);
// The DP value holding the plaintext of an "AES:" value.
int convertLegacyValue(std::string_view value, std::string& out);

}  // namespace qrl
