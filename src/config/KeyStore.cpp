/*
 * Keeps the master key in one 73-byte key store file, sealed with a key store key taken from
 * QUORLANE_KEYSTORE_KEY or built in. loadMasterKey works out the path, then either reads the file
 * or creates it with a fresh random key under keyStoreLock. A lost creation race falls back to
 * reading the winner's file. keyStorePath depends on setKeyStoreDirectory having been called,
 * otherwise it uses "etc" under the current directory. getKeyHash derives from the master key and
 * the absolute store path a Base64 identity for comparing configurations against a store.
 */
#include "config/KeyStore.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "files/AtomicFile.h"
#include "files/Directory.h"
#include "logging/Logger.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "dataProtection::keyStore";
constexpr const char* kKeyStoreKeyVariable = "QUORLANE_KEYSTORE_KEY";
constexpr std::size_t kMaxLocationLength = 4096;
// The file is the secretstream header followed by the master key sealed as one message with its
// overhead.
constexpr std::size_t kSealedKeyBytes = SecretKey::kSize + crypto_secretstream_xchacha20poly1305_ABYTES;
constexpr std::size_t kKeyStoreBytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES + kSealedKeyBytes;
static_assert(kKeyStoreBytes == 73);

// The built-in key store key, used unless QUORLANE_KEYSTORE_KEY replaces it.
constexpr unsigned char kDefaultKeyStoreKey[SecretKey::kSize] = {
    0x0a, 0xc1, 0xb8, 0x67, 0x7b, 0xc0, 0x89, 0xce, 0x24, 0xe9, 0xb1, 0xf4, 0xe7, 0xc6, 0x18, 0xb1,
    0x95, 0xc8, 0x3b, 0x75, 0x0e, 0xc5, 0x06, 0x6e, 0xde, 0x6a, 0xb2, 0xf6, 0xc0, 0xbe, 0x28, 0xc2};

std::mutex keyStoreLock;        // serialises creation of the key store
// keyStoreDirectorySet tells an explicitly set directory apart from the default, even when the set
// directory is empty.
std::string keyStoreDirectory;  // guarded by keyStoreLock; empty until set
bool keyStoreDirectorySet = false;
// Only the last reported path is kept, so alternating between two open stores warns again each
// time.
std::string reportedOpenStore;  // guarded by keyStoreLock: the store last reported as open to others

// Warns, once per store, when others than its owner may read or replace the master key.
void checkKeyStoreMode(const std::string& path, const struct stat& info) {
  // Any group or other permission bit counts as open; owner bits are ignored.
  const mode_t open = info.st_mode & (S_IRWXG | S_IRWXO);
  if (open == 0 || reportedOpenStore == path) return;
  reportedOpenStore = path;
  logMsg(kWarn, kOrigin,
         "Key store %s is open to group or others (mode %03o); only its owner should read it (chmod 600)", path.c_str(),
         static_cast<unsigned>(info.st_mode & 0777));
}

int keyStoreKey(SecretKey& key) {
  const char* hex = std::getenv(kKeyStoreKeyVariable);
  // An unset or empty variable selects the built-in key.
  if (hex == nullptr || *hex == '\0') {
    std::memcpy(key.data(), kDefaultKeyStoreKey, SecretKey::kSize);
    return kBlobOk;
  }
  std::size_t length = 0;
  const char* end = nullptr;
  // Exactly 64 hex digits with nothing after them; separators or a shorter value are rejected.
  if (sodium_hex2bin(key.data(), SecretKey::kSize, hex, std::strlen(hex), nullptr, &length, &end) != 0 ||
      length != SecretKey::kSize || *end != '\0') {
    logMsg(kError, kOrigin, "%s must hold 64 hexadecimal digits", kKeyStoreKeyVariable);
    return kInvalidArguments;
  }
  return kBlobOk;
}

// Reads a whole key store; `masterKey` receives the key.
int readKeyStore(const std::string& path, const SecretKey& storeKey, SecretKey& masterKey) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return kUnableToOpenDp;
  // One byte of extra room lets a file longer than the store show up as a wrong size.
  unsigned char content[kKeyStoreBytes + 1];
  ssize_t length;
  do {
    length = ::read(descriptor, content, sizeof content);
  } while (length < 0 && errno == EINTR);
  ::close(descriptor);
  if (length <= 0) return kUnableToReadDp;
  // A single read must return the whole store; any other size is kUnexpectedDpSize.
  if (static_cast<std::size_t>(length) != kKeyStoreBytes) return kUnexpectedDpSize;

  crypto_secretstream_xchacha20poly1305_state state;
  int code = kBlobOk;
  unsigned long long keyLength = 0;
  unsigned char tag = 0;
  // A failure here comes from the header stage, a failure of the pull from authentication. The two
  // get different codes.
  if (crypto_secretstream_xchacha20poly1305_init_pull(&state, content, storeKey.data()) != 0) {
    code = kDecryptionError;
  } else if (crypto_secretstream_xchacha20poly1305_pull(&state, masterKey.data(), &keyLength, &tag,
                                                        content + crypto_secretstream_xchacha20poly1305_HEADERBYTES,
                                                        kSealedKeyBytes, nullptr, 0) != 0) {
    code = kDecodingError;
  } else if (tag != crypto_secretstream_xchacha20poly1305_TAG_FINAL || keyLength != SecretKey::kSize) {
    code = kUnexpectedDpSize;
  }
  sodium_memzero(&state, sizeof state);
  return code;
}

// Makes a new master key and stores it. When another thread or process created the store
// first, its key is read instead.
int createKeyStore(const std::string& path, const SecretKey& storeKey, SecretKey& masterKey) {
  // The new key is drawn before sealing; on a lost race readKeyStore overwrites it with the stored
  // one.
  randombytes_buf(masterKey.data(), SecretKey::kSize);
  std::string content(kKeyStoreBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(content.data());
  crypto_secretstream_xchacha20poly1305_state state;
  const bool sealed = crypto_secretstream_xchacha20poly1305_init_push(&state, bytes, storeKey.data()) == 0 &&
                      crypto_secretstream_xchacha20poly1305_push(
                          &state, bytes + crypto_secretstream_xchacha20poly1305_HEADERBYTES, nullptr, masterKey.data(),
                          SecretKey::kSize, nullptr, 0, crypto_secretstream_xchacha20poly1305_TAG_FINAL) == 0;
  sodium_memzero(&state, sizeof state);
  if (!sealed) return kKeyStoreSealFailed;

  const std::string directory = parentPath(path);
  std::error_code ignored;
  if (!directory.empty()) std::filesystem::create_directories(directory, ignored);
  std::string error;
  // The store is written with mode 0600, so only its owner can read it.
  if (createFileContent(path, content, error, 0600)) {
    logMsg(kInfo, kOrigin, "Created key store %s", path.c_str());
    return kBlobOk;
  }
  // EEXIST means another process created the store between the stat and this write, and its key is
  // used.
  if (errno == EEXIST) return readKeyStore(path, storeKey, masterKey);
  logMsg(kError, kOrigin, "Unable to write key store %s: %s", path.c_str(), error.c_str());
  // Distinguishes a directory that could not be created (kUnableToOpenDp) from one that exists but
  // refused the file (kUnableToWriteDp).
  return isDirectory(directory.empty() ? "." : directory) ? kUnableToWriteDp : kUnableToOpenDp;
}

std::string pathInDirectory(const std::string& directory) {
  // An empty directory makes the path "dp.dat", relative to the current directory. A separator is
  // added only when the directory lacks one at its end.
  if (directory.empty()) return "dp.dat";
  return directory.back() == kPathSeparator ? directory + "dp.dat" : directory + kPathSeparator + "dp.dat";
}

}  // namespace

const char* errorText(int code) {
  static constexpr const char* kTexts[] = {"Blob OK",
                                           "Decoding Error",
                                           "Encoding Error",
                                           "Decryption Error",
                                           "Encryption Error",
                                           "Blob Too Large",
                                           "Unexpected DP Size",
                                           "Unable to read DP",
                                           "Unable to write DP",
                                           "Unable to open DP",
                                           "Invalid Argument(s)",
                                           "Path too long",
                                           "Memory Unavailable",
                                           "Base64 Encoding Error",
                                           "Base64 Decoding Error",
                                           "Algorithm 1 Error",
                                           "Unknown Algorithm"};
  // Codes outside the table, negative ones included, get the unknown text instead of reading past
  // it.
  return code >= 0 && code < static_cast<int>(std::size(kTexts)) ? kTexts[code] : "*** UNKNOWN ERROR ***";
}

// The key lives in libsodium's guarded allocation; the pointer can be null when that fails, which
// callers check through valid().
SecretKey::SecretKey() : bytes_(static_cast<unsigned char*>(sodium_malloc(kSize))) {}

SecretKey::~SecretKey() {
  sodium_free(bytes_);
}

void setKeyStoreDirectory(std::string_view directory) {
  // An over-long directory is ignored without notice, leaving the earlier setting in place.
  if (directory.size() > kMaxLocationLength) return;
  std::lock_guard lock(keyStoreLock);
  keyStoreDirectory = fixPath(directory, false);
  keyStoreDirectorySet = true;
}

std::string keyStorePath() {
  std::lock_guard lock(keyStoreLock);
  // Without an explicit directory the store is "etc/dp.dat" under the current directory.
  return pathInDirectory(keyStoreDirectorySet ? keyStoreDirectory : joinPath(currentDirectory(), "etc"));
}

int loadMasterKey(SecretKey& masterKey) {
  if (sodium_init() < 0) return kSodiumUnavailable;
  SecretKey storeKey;
  if (!storeKey.valid() || !masterKey.valid()) return kMemoryUnavailable;
  if (const int code = keyStoreKey(storeKey); code != kBlobOk) return code;
  const std::string path = keyStorePath();
  // The check covers the full path including "dp.dat".
  if (path.size() >= kMaxLocationLength) return kPathTooLong;

  // Holding the lock from stat through creation keeps two threads of this process from both
  // creating a store.
  std::lock_guard lock(keyStoreLock);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    checkKeyStoreMode(path, info);
    return readKeyStore(path, storeKey, masterKey);
  }
  // Only a missing file leads to creation; any other stat error is kUnableToOpenDp.
  if (errno != ENOENT) return kUnableToOpenDp;
  return createKeyStore(path, storeKey, masterKey);
}

int getKeyHash(std::string& out) {
  SecretKey masterKey;
  if (const int code = loadMasterKey(masterKey); code != kBlobOk) return code;
  std::string path = keyStorePath();
  // Making the path absolute makes the hash depend on where the store is, not on the working
  // directory it was named from.
  if (isRelative(path)) path = currentDirectory() + path;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  // The path is the HMAC message and the master key the HMAC key, so the same key in another place
  // gives another hash.
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(path.data()), path.size(), masterKey.data());
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // 32 MAC bytes give 43 Base64 characters, and the buffer holds 44 with the terminating zero.
  char text[sodium_base64_ENCODED_LEN(sizeof mac, kVariant)];
  if (sodium_bin2base64(text, sizeof text, mac, sizeof mac, kVariant) == nullptr) return kBase64EncodingError;
  out = text;
  return kBlobOk;
}

}  // namespace qrl
