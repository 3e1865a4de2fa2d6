/*
 * Turns secrets into self-describing DP texts and back. encryptText draws a random nonce and
 * derives a key for it from the master key that loadMasterKey supplies. It seals the plaintext
 * with XChaCha20-Poly1305 and Base64-encodes the blob behind "DP:". decryptText undoes the text
 * form and passes the blob to openBlob, which re-derives the same key from the stored nonce.
 * convertLegacyValue decrypts an old value through legacyDecrypt and re-encrypts it with
 * encryptText.
 */
#include "config/EncryptedValue.h"

#include <sodium.h>

#include <cstdint>
#include <vector>

#include "config/LegacyAes.h"

namespace qrl {
namespace {

constexpr std::string_view kPrefix = "DP:";
constexpr std::uint16_t kFormatVersion = 1;
constexpr std::uint16_t kAlgorithm = 1;
constexpr std::size_t kNonceOffset = 4;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kCiphertextOffset = kNonceOffset + kNonceBytes;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
// Fixes the header as 4 bytes of version and algorithm plus a 24-byte nonce, and the tag as 16
// bytes.
static_assert(kCiphertextOffset == 28 && kTagBytes == 16);

// HKDF-SHA-256 with empty info and one block of output: HMAC(HMAC(salt, key), 0x01).
void deriveValueKey(const SecretKey& masterKey, const unsigned char* nonce, SecretKey& valueKey) {
  // Extract step: the nonce is the HMAC key (the salt) and the master key the message, giving the
  // pseudo-random key.
  SecretKey pseudoRandomKey;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, nonce, kNonceBytes);
  crypto_auth_hmacsha256_update(&state, masterKey.data(), SecretKey::kSize);
  crypto_auth_hmacsha256_final(&state, pseudoRandomKey.data());
  // Expand step with empty info needs only the counter byte 1 for the first and only output block.
  const unsigned char counter = 1;
  crypto_auth_hmacsha256_init(&state, pseudoRandomKey.data(), SecretKey::kSize);
  crypto_auth_hmacsha256_update(&state, &counter, 1);
  crypto_auth_hmacsha256_final(&state, valueKey.data());
  sodium_memzero(&state, sizeof state);
}

// Loads the master key and derives the key of the value with `nonce`.
int valueKeyFor(const unsigned char* nonce, SecretKey& valueKey) {
  // The master key is loaded anew on every call, so each encryption or decryption goes through
  // loadMasterKey.
  SecretKey masterKey;
  if (!valueKey.valid()) return kMemoryUnavailable;
  if (const int code = loadMasterKey(masterKey); code != kBlobOk) return code;
  deriveValueKey(masterKey, nonce, valueKey);
  return kBlobOk;
}

void putLittleEndian16(unsigned char* at, std::uint16_t value) {
  at[0] = static_cast<unsigned char>(value & 0xFF);
  at[1] = static_cast<unsigned char>(value >> 8);
}

int openBlob(const std::vector<unsigned char>& blob, std::string& out) {
  // The smallest blob is 28 header bytes plus the 16-byte tag, which is an empty plaintext.
  if (blob.size() < kCiphertextOffset + kTagBytes) return kDecodingError;
  // Reads the algorithm field little-endian from bytes 2 and 3.
  if ((blob[2] | blob[3] << 8) != kAlgorithm) return kUnknownAlgorithm;
  const unsigned char* nonce = blob.data() + kNonceOffset;
  SecretKey valueKey;
  if (const int code = valueKeyFor(nonce, valueKey); code != kBlobOk) return code;
  // The plaintext is exactly the ciphertext length minus the tag.
  std::string plain(blob.size() - kCiphertextOffset - kTagBytes, '\0');
  unsigned long long plainLength = 0;
  // Authentication failure, from a wrong master key or altered bytes, returns before out is
  // touched.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plainLength, nullptr,
                                                 blob.data() + kCiphertextOffset, blob.size() - kCiphertextOffset,
                                                 nullptr, 0, nonce, valueKey.data()) != 0) {
    return kDecryptionError;
  }
  out = std::move(plain);
  return kBlobOk;
}

}  // namespace

int encryptText(std::string_view plain, std::string& out) {
  if (plain.empty()) return kInvalidArguments;
  if (plain.size() > kMaxPlaintextBytes) return kBlobTooLarge;
  std::vector<unsigned char> blob(kCiphertextOffset + plain.size() + kTagBytes);
  putLittleEndian16(blob.data(), kFormatVersion);
  putLittleEndian16(blob.data() + 2, kAlgorithm);
  unsigned char* nonce = blob.data() + kNonceOffset;
  // libsodium must be initialised before randombytes_buf gives usable nonces.
  if (sodium_init() < 0) return kSodiumUnavailable;
  randombytes_buf(nonce, kNonceBytes);
  SecretKey valueKey;
  if (const int code = valueKeyFor(nonce, valueKey); code != kBlobOk) return code;
  unsigned long long cipherLength = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + kCiphertextOffset, &cipherLength,
                                                 reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                                 nullptr, 0, nullptr, nonce, valueKey.data()) != 0) {
    return kEncryptionError;
  }
  // Example: 5 plaintext bytes make a 49-byte blob and 66 Base64 characters. The length here
  // counts 67 with the terminating zero, and the result is 69 characters with "DP:".
  std::string text(sodium_base64_ENCODED_LEN(blob.size(), kBase64Variant), '\0');
  if (sodium_bin2base64(text.data(), text.size(), blob.data(), blob.size(), kBase64Variant) == nullptr)
    return kBase64EncodingError;
  text.resize(text.size() - 1);  // the terminating zero
  out = std::string(kPrefix) + text;
  return kBlobOk;
}

int decryptText(std::string_view value, std::string& out, bool text) {
  std::vector<unsigned char> blob;
  if (!text) {
    // The raw form is copied byte for byte and opened without any Base64 step.
    blob.assign(value.begin(), value.end());
    return openBlob(blob, out);
  }
  if (value.starts_with(kPrefix)) value.remove_prefix(kPrefix.size());
  // Base64 decodes to fewer bytes than its text, so value.size() + 1 is always enough room.
  blob.resize(value.size() + 1);  // never empty: libsodium wants a buffer
  std::size_t length = 0;
  const char* end = nullptr;
  // Requiring end to reach the input's end turns trailing characters outside the alphabet into
  // kBase64DecodingError instead of silently ignoring them.
  if (sodium_base642bin(blob.data(), blob.size(), value.data(), value.size(), "\r\n", &length, &end, kBase64Variant) !=
          0 ||
      end != value.data() + value.size()) {
    return kBase64DecodingError;
  }
  // Shrinks the buffer to the decoded length before openBlob checks the size.
  blob.resize(length);
  return openBlob(blob, out);
}

bool isEncryptedValue(std::string_view value) {
  return value.starts_with(kPrefix);
}

int convertLegacyValue(std::string_view value, std::string& out) {
  std::string plain;
  if (const int code = legacyDecrypt(value, "", true, plain); code != kBlobOk) return code;
  const int code = encryptText(plain, out);
  // The intermediate plaintext is wiped whether or not re-encryption succeeded.
  sodium_memzero(plain.data(), plain.size());
  return code;
}

}  // namespace qrl
