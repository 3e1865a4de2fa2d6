// The key store: the file "dp.dat" holding the master key that protects configuration secrets.
//
// The file is exactly 73 bytes: a libsodium secretstream (XChaCha20-Poly1305) header and one
// message tagged FINAL that holds the 32-byte master key, sealed with the key store key. That
// key is the 64 hexadecimal digits of the environment variable QUORLANE_KEYSTORE_KEY, or a
// built-in default. The file is created on first use with 32 random bytes, owner-only (0600),
// written whole, and never changed afterwards; concurrent creators (threads or processes)
// end up with the same key. A store that group or others may use is reported (WARN, once).
//
// Its location is "dp.dat" in the directory given to setKeyStoreDirectory(), by default the
// directory "etc" below the working directory (created when missing).
//
// Key material is kept in libsodium guarded memory and wiped when released. Functions are
// thread-safe and return a DataProtectionCode.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qrl {

enum DataProtectionCode : int {
  kBlobOk = 0,
  kDecodingError = 1,
  kEncodingError = 2,
  kDecryptionError = 3,
  kEncryptionError = 4,
  kBlobTooLarge = 5,
  kUnexpectedDpSize = 6,
  kUnableToReadDp = 7,
  kUnableToWriteDp = 8,
  kUnableToOpenDp = 9,
  kInvalidArguments = 10,
  kPathTooLong = 11,
  kMemoryUnavailable = 12,
  kBase64EncodingError = 13,
  kBase64DecodingError = 14,
  kAlgorithm1Error = 15,
  kUnknownAlgorithm = 16,
  kSodiumUnavailable = 17,
  kKeyStoreSealFailed = 18,
};

// "Blob OK", "Decoding Error", ... for the codes 0 to 16; "*** UNKNOWN ERROR ***" otherwise.
const char* errorText(int code);

// A 32-byte key in guarded memory, wiped and released with the object.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;
  SecretKey();
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  bool valid() const { return bytes_ != nullptr; }
  unsigned char* data() { return bytes_; }
  const unsigned char* data() const { return bytes_; }

 private:
  unsigned char* bytes_;
};

// Sets the directory of the key store; a text longer than 4096 characters is ignored. An empty
// directory means the working directory.
void setKeyStoreDirectory(std::string_view directory);
// The key store file's path.
std::string keyStorePath();

// Reads the master key from the key store, creating the store when it does not exist.
int loadMasterKey(SecretKey& masterKey);

// The key store's identity: Base64 (no padding, 43 characters) of HMAC-SHA-256 under the
// master key over the key store's absolute path.
int getKeyHash(std::string& out);

}  // namespace qrl
