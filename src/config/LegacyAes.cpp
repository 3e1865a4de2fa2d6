/*
 * Decrypts values in the legacy "AES:" form. The prefix is dropped and the rest is optionally
 * Base64-decoded, then run through OpenSSL's AES-128-CBC with a zero IV and OpenSSL's own padding
 * switched off. The padding count in the last plaintext byte is then checked and removed here.
 * Every failure is logged under one origin and returned as a DataProtectionCode.
 */
#include "config/LegacyAes.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "config/KeyStore.h"
#include "logging/Logger.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "aes_decrypt";
constexpr std::size_t kBlockBytes = 16;

// The legacy key: QUORLANE_LEGACY_AES_KEY, or the built-in default put together from pieces.
std::string legacyKey() {
  if (const char* configured = std::getenv("QUORLANE_LEGACY_AES_KEY"); configured != nullptr && *configured != '\0')
    return configured;
  std::string key = "qrl";
  for (const char* piece : {"-legacy", "-value", "-key", "-1"}) key += piece;
  return key;
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

// The key only needs 16 bytes or more, because AES-128 reads just its first 16 bytes. A 24-byte
// key and its 16-byte prefix therefore decrypt alike.
int legacyDecrypt(std::string_view input, std::string_view key, bool base64, std::string& out) {
  const std::string effectiveKey = key.empty() ? legacyKey() : std::string(key);
  if (input.starts_with("AES:")) input.remove_prefix(4);
  // Without base64, the text after "AES:" is taken as the raw ciphertext bytes.
  std::vector<unsigned char> ciphertext(input.begin(), input.end());
  if (base64) {
    std::size_t length = 0;
    const char* end = nullptr;
    ciphertext.resize(input.size() + 1);  // never empty: libsodium wants a buffer
    // Line breaks are skipped, but decoding must consume the whole text. Any other character or
    // trailing garbage fails with kBase64DecodingError.
    if (sodium_base642bin(ciphertext.data(), ciphertext.size(), input.data(), input.size(), "\r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != input.data() + input.size()) {
      return kBase64DecodingError;
    }
    ciphertext.resize(length);
  }
  // This is checked after decoding: 24 Base64 characters give 16 bytes and pass, while 20 give 15
  // and fail.
  if (ciphertext.empty() || ciphertext.size() % kBlockBytes != 0) {
    logMsg(kError, kOrigin, "Input length (without AES:) must be a multiple of 16 bytes");
    return kDecryptionError;
  }
  if (effectiveKey.size() < kBlockBytes) {
    logMsg(kError, kOrigin, "Key must be at least 16 bytes long");
    return kInvalidArguments;
  }

  const std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
  if (!context) {
    logMsg(kError, kOrigin, "Error allocating aesEncryptCtx");
    return kMemoryUnavailable;
  }
  const unsigned char iv[kBlockBytes] = {};
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(effectiveKey.data()), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
    logMsg(kError, kOrigin, "Error in EVP_DecryptInit_ex");
    return kDecryptionError;
  }
  // The buffer is one block larger than the input, the room OpenSSL asks for in the output buffer
  // of EVP_DecryptUpdate.
  std::string plain(ciphertext.size() + kBlockBytes, '\0');
  int length = 0;
  if (EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1) {
    logMsg(kError, kOrigin, "Error in EVP_DecryptUpdate");
    return kDecryptionError;
  }
  plain.resize(static_cast<std::size_t>(length));
  // For example, 32 decrypted bytes ending in 0x04 leave 28. A last byte of 0 or above 16 is
  // rejected.
  const unsigned padding = plain.empty() ? 0 : static_cast<unsigned char>(plain.back());
  if (padding < 1 || padding > kBlockBytes || padding > plain.size()) {
    logMsg(kError, kOrigin, "Invalid Padding Size = 0x%x.", padding);
    sodium_memzero(plain.data(), plain.size());
    return kDecryptionError;
  }
  plain.resize(plain.size() - padding);
  out = std::move(plain);
  return kBlobOk;
}

}  // namespace qrl
