// Encrypted configuration values and the key store. The first byte of the
// input picks what the rest is:
//   T  a DP value in text form      B  a DP blob
//   E  a plaintext to encrypt, after two bytes of position and one to xor
//   A  an "AES:" value in Base64    a  a legacy ciphertext as raw bytes
//   K  the bytes of a key store file
// (any other byte picks one of them by its value).
//
// The key store of the run holds a fresh random key, so no value the fuzzer
// makes up may ever open: decoding fails with one of the decoding codes. An
// encrypted text opens to its plaintext, and a changed byte makes it fail (or
// changes nothing). A legacy value decrypts to a plaintext 1 to 16 bytes
// shorter than its ciphertext, and converts to a DP value that opens to it.
// Reading a key store never changes the file, and only a file of the exact
// size can hold a key.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "TestSupport.h"
#include "config/EncryptedValue.h"
#include "config/KeyStore.h"
#include "config/LegacyAes.h"

namespace {

using namespace qrl;

const std::string& keyStoreDirectory() {
  static const std::string directory = fuzz::scratchDirectory() + "/keys";
  return directory;
}

// A second directory whose key store holds the fuzzer's bytes.
const std::string& fuzzedStoreDirectory() {
  static const std::string directory = [] {
    const std::string made = fuzz::scratchDirectory() + "/fuzzed-store";
    std::filesystem::create_directories(made);
    return made;
  }();
  return directory;
}

void expectOneOf(int code, std::initializer_list<int> allowed) {
  for (const int expected : allowed)
    if (code == expected) return;
  std::abort();
}

void openMadeUpText(std::string_view value) {
  std::string plain;
  expectOneOf(decryptText(value, plain, true),
              {kBase64DecodingError, kDecodingError, kUnknownAlgorithm, kDecryptionError});
}

void openMadeUpBlob(std::string_view blob) {
  std::string plain;
  expectOneOf(decryptText(blob, plain, false), {kDecodingError, kUnknownAlgorithm, kDecryptionError});
}

void encryptAndTamper(std::string_view input) {
  if (input.size() < 3) return;
  const std::size_t position = static_cast<unsigned char>(input[0]) << 8 | static_cast<unsigned char>(input[1]);
  const auto flip = static_cast<char>(input[2]);
  const std::string_view plain = input.substr(3);
  std::string value;
  const int code = encryptText(plain, value);
  if (plain.empty()) {
    if (code != kInvalidArguments) std::abort();
    return;
  }
  std::string opened;
  if (code != kBlobOk || !isEncryptedValue(value) || decryptText(value, opened) != kBlobOk || opened != plain)
    std::abort();
  if (flip == 0) return;
  value[3 + position % (value.size() - 3)] ^= flip;
  opened.clear();
  if (decryptText(value, opened) == kBlobOk && opened != plain) std::abort();
}

void decryptLegacy(std::string_view value, bool base64) {
  std::string plain;
  if (legacyDecrypt(value, "", base64, plain) != kBlobOk) return;
  std::string_view ciphertext = value;
  if (ciphertext.starts_with("AES:")) ciphertext.remove_prefix(4);
  if (!base64 && (plain.size() + 16 < ciphertext.size() || plain.size() >= ciphertext.size())) std::abort();
  if (!base64) return;

  std::string converted;
  const int code = convertLegacyValue(value, converted);
  if (plain.empty()) {
    if (code != kInvalidArguments) std::abort();
    return;
  }
  std::string opened;
  if (code != kBlobOk || decryptText(converted, opened) != kBlobOk || opened != plain) std::abort();
}

void readKeyStore(std::string_view content) {
  const std::string path = fuzzedStoreDirectory() + "/dp.dat";
  test::writeFile(path, std::string(content));
  setKeyStoreDirectory(fuzzedStoreDirectory());
  SecretKey key;
  const int code = loadMasterKey(key);
  std::string hash;
  const int hashCode = getKeyHash(hash);
  setKeyStoreDirectory(keyStoreDirectory());
  if (test::readFile(path) != content || hashCode != code) std::abort();
  if (code == kBlobOk && (content.size() != 73 || hash.size() != 43)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A fixed key store key, so that a key store in the seeds can be read.
  ::setenv("QUORLANE_KEYSTORE_KEY", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 1);
  if (sodium_init() < 0) std::abort();
  setKeyStoreDirectory(keyStoreDirectory());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr std::string_view kModes = "TBEAaK";
  const char mode = kModes.find(static_cast<char>(data[0])) != std::string_view::npos ? static_cast<char>(data[0])
                                                                                      : kModes[data[0] % kModes.size()];
  switch (mode) {
    case 'T': openMadeUpText(rest); break;
    case 'B': openMadeUpBlob(rest); break;
    case 'E': encryptAndTamper(rest); break;
    case 'A': decryptLegacy(rest, true); break;
    case 'a': decryptLegacy(rest, false); break;
    default: readKeyStore(rest); break;
  }
  return 0;
}
