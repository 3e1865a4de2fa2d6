// Encrypted values and the key store, checked against libsodium and OpenSSL used directly
// (their own HKDF, AEAD, secretstream and Base64) and against the openssl command line.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "LogCapture.h"
#include "TestSupport.h"
#include "config/ConfigEncryption.h"
#include "config/EncryptedValue.h"
#include "config/LegacyAes.h"
#include "config/LuaConfigurator.h"
#include "files/Directory.h"

namespace qrl {
namespace {

// Key store key handed to the host as QUORLANE_KEYSTORE_KEY in SetUp. masterKey turns the same 64
// hex digits into the 32 bytes that open dp.dat, so the host and these checks read the store with
// one key.
constexpr const char* kStoreKeyHex = "8f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
// SetUp hands this to the host as QUORLANE_LEGACY_AES_KEY. opensslLegacyValue gives openssl the
// hex of the same first 16 bytes, so the host can open what openssl sealed.
constexpr const char* kLegacyKey = "0123456789abcdef and more";  // only the first 16 bytes count
using Bytes = std::vector<unsigned char>;
using Key = std::array<unsigned char, 32>;

// sodium_hex2bin is given no characters to ignore, so any non-hex character fails the EXPECT. The
// result keeps hex.size() / 2 bytes, e.g. 64 digits give 32.
Bytes fromHex(const std::string& hex) {
  Bytes bytes(hex.size() / 2);
  std::size_t length = 0;
  EXPECT_EQ(sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &length, nullptr), 0);
  return bytes;
}

// The buffer is as long as the text, which is more than Base64 can decode to (3 bytes per 4
// characters). It is then cut to the decoded length. A failed decode fails the EXPECT.
Bytes fromBase64(const std::string& text, int variant) {
  Bytes bytes(text.size());
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr, variant),
            0);
  bytes.resize(length);
  return bytes;
}

std::string toBase64(const Bytes& bytes) {
  // sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so
  // pop_back drops it. For 32 bytes the buffer is 44 long and 43 characters remain.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  text.pop_back();
  return text;
}

// HKDF-SHA-256 by OpenSSL: the nonce as salt, the master key as input, empty info.
Key valueKey(const Key& master, const unsigned char* nonce) {
  // The deleter frees the context on every return. Setting length to 32 asks HKDF for one 32-byte
  // key, the size the XChaCha20-Poly1305 AEAD takes.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                      &EVP_PKEY_CTX_free);
  Key key{};
  std::size_t length = key.size();
  EXPECT_EQ(EVP_PKEY_derive_init(context.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()), 1);
  // 24 is the XChaCha20 nonce length. Callers pass the nonce at offset 4 of a value blob, so every
  // value gets its own derived key.
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(context.get(), nonce, 24), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(context.get(), master.data(), static_cast<int>(master.size())), 1);
  EXPECT_EQ(EVP_PKEY_derive(context.get(), key.data(), &length), 1);
  return key;
}

// Each test gets a fresh temporary directory as key store directory and both keys in the
// environment. The host makes dp.dat on demand, so tests read storePath only after encryptText or
// getKeyHash has run.
class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when already initialized and -1 on failure, hence GE 0 rather than EQ
    // 0.
    ASSERT_GE(sodium_init(), 0);
    ::setenv("QUORLANE_KEYSTORE_KEY", kStoreKeyHex, 1);
    ::setenv("QUORLANE_LEGACY_AES_KEY", kLegacyKey, 1);
    // Points the host at the temporary directory, so its dp.dat is the file storePath names.
    setKeyStoreDirectory(temp.path());
  }
  // Unsets both keys so no test outside this fixture inherits them.
  void TearDown() override {
    ::unsetenv("QUORLANE_KEYSTORE_KEY");
    ::unsetenv("QUORLANE_LEGACY_AES_KEY");
  }

  // The master key, read from dp.dat with libsodium's secretstream.
  Key masterKey() {
    const std::string content = test::readFile(storePath);
    // 73 bytes are a 24-byte secretstream header, then one message: the 32-byte master key plus 17
    // bytes of tag and MAC.
    EXPECT_EQ(content.size(), 73u);
    const Bytes storeKey = fromHex(kStoreKeyHex);
    crypto_secretstream_xchacha20poly1305_state state;
    EXPECT_EQ(crypto_secretstream_xchacha20poly1305_init_pull(
                  &state, reinterpret_cast<const unsigned char*>(content.data()), storeKey.data()),
              0);
    Key key{};
    unsigned long long length = 0;
    unsigned char tag = 0;
    // The store holds one message, at offset 24 and 49 bytes long, with no additional data. It
    // must carry the FINAL tag and open to exactly 32 bytes.
    EXPECT_EQ(crypto_secretstream_xchacha20poly1305_pull(&state, key.data(), &length, &tag,
                                                         reinterpret_cast<const unsigned char*>(content.data()) + 24,
                                                         49, nullptr, 0),
              0);
    EXPECT_EQ(tag, crypto_secretstream_xchacha20poly1305_TAG_FINAL);
    EXPECT_EQ(length, 32u);
    return key;
  }

  // A DP value built here from the master key.
  std::string makeValue(const std::string& plain, std::uint16_t algorithm = 1) {
    // Blob layout: bytes 0–1 are version 1, bytes 2–3 the algorithm little-endian, 4–27 the nonce,
    // then ciphertext and a 16-byte MAC. Algorithm 2 gives {1, 0, 2, 0}, which
    // BadValuesGiveTheirCodes uses to get kUnknownAlgorithm.
    Bytes blob = {1, 0, static_cast<unsigned char>(algorithm & 0xFF), static_cast<unsigned char>(algorithm >> 8)};
    // The size is 28 header bytes plus the plaintext plus the MAC, e.g. "secret" gives 28 + 6 + 16
    // = 50 bytes.
    blob.resize(28 + plain.size() + 16);
    randombytes_buf(blob.data() + 4, 24);
    // The same nonce salts the HKDF and serves as AEAD nonce, so a fresh random nonce also gives a
    // fresh key.
    const Key key = valueKey(masterKey(), blob.data() + 4);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 28, &length,
                                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                               nullptr, 0, nullptr, blob.data() + 4, key.data());
    // Unpadded standard Base64, the form the host's values take and fromBase64 expects here.
    return "DP:" + toBase64(blob);
  }

  // The plaintext of a DP value, opened here.
  std::optional<std::string> openValue(const std::string& value) {
    EXPECT_TRUE(value.starts_with("DP:"));
    const Bytes blob = fromBase64(value.substr(3), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    // 44 is the 28 header bytes plus the MAC, the size for an empty plaintext. A shorter blob, or
    // any version or algorithm other than 1, gives nullopt before any offset is read.
    if (blob.size() < 44 || blob[0] != 1 || blob[1] != 0 || blob[2] != 1 || blob[3] != 0) return std::nullopt;
    const Key key = valueKey(masterKey(), blob.data() + 4);
    std::string plain(blob.size() - 44, '\0');
    unsigned long long length = 0;
    // Ciphertext and MAC start together at offset 28. A wrong key or an altered byte fails
    // authentication and gives nullopt.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr,
                                                   blob.data() + 28, blob.size() - 28, nullptr, 0, blob.data() + 4,
                                                   key.data()) != 0)
      return std::nullopt;
    return plain;
  }

  test::TempDir temp;
  // Declared after temp, so temp is already constructed when this initializer calls temp.file.
  std::string storePath = temp.file("dp.dat");
};

TEST_F(DataProtectionTest, ValuesMadeByTheHostOpenWithLibsodiumAndTheOtherWayRound) {
  // The explicit length keeps the embedded zero and everything after it, which a C-string
  // constructor would cut off. Quotes and backslashes must also pass unchanged.
  const std::string plain = std::string("pa\"ss\\word \0 with a zero", 25);
  std::string first;
  std::string second;
  ASSERT_EQ(encryptText(plain, first), kBlobOk);
  ASSERT_EQ(encryptText(plain, second), kBlobOk);
  EXPECT_NE(first, second) << "every value has a fresh nonce";
  // Unpadded Base64 of n bytes takes ceil(4n/3) characters. The 25-byte text gives a 69-byte blob,
  // so (276 + 2) / 3 = 92 characters, 95 with "DP:".
  EXPECT_EQ(first.size(), 3 + ((28 + plain.size() + 16) * 4 + 2) / 3);
  EXPECT_EQ(openValue(first), plain);
  EXPECT_EQ(openValue(second), plain);

  struct stat info {};
  ASSERT_EQ(::stat(storePath.c_str(), &info), 0);
  // The key store may be read and written by its owner only. It holds exactly the 73 bytes
  // masterKey reads.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 73);

  const std::string made = makeValue(plain);
  std::string opened;
  ASSERT_EQ(decryptText(made, opened), kBlobOk);
  EXPECT_EQ(opened, plain);
  // decryptText also accepts Base64 without the prefix and skips a CR LF inside it.
  std::string wrapped = made.substr(3);  // no "DP:" and line breaks inside
  wrapped.insert(20, "\r\n");
  ASSERT_EQ(decryptText(wrapped, opened), kBlobOk);
  EXPECT_EQ(opened, plain);
  const Bytes blob = fromBase64(made.substr(3), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  // With the third argument false, the raw blob bytes are taken without Base64.
  ASSERT_EQ(decryptText(std::string(blob.begin(), blob.end()), opened, false), kBlobOk);
  EXPECT_EQ(opened, plain);
  EXPECT_TRUE(isEncryptedValue(made));
  EXPECT_FALSE(isEncryptedValue("AES:xyz"));
}

TEST_F(DataProtectionTest, BadValuesGiveTheirCodes) {
  std::string valid;
  ASSERT_EQ(encryptText("secret", valid), kBlobOk);
  std::string tampered = valid;
  // Index 10 is the eighth Base64 character, six bits of blob byte 5, inside the nonce. The
  // derived key changes and authentication fails.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string value;
    int code;
  } cases[] = {
      {valid.substr(0, 43), kDecodingError},
      {"DP:" + toBase64(Bytes(43, 1)), kDecodingError},
      {"DP:not base64!", kBase64DecodingError},
      {"DP:", kDecodingError},
      {tampered, kDecryptionError},
      {makeValue("secret", 2), kUnknownAlgorithm},
      {valid + "A", kDecryptionError},
  };
  // The first case keeps 40 Base64 characters, i.e. 30 bytes. That and the 43-byte blob are both
  // under the 44-byte minimum. "DP:" decodes to nothing. An extra character adds a byte, moving
  // the MAC, so authentication fails. On every failure the output string stays as it was.
  for (const Case& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(decryptText(c.value, out), c.code) << c.value;
    EXPECT_EQ(out, "untouched");
  }
  std::string out;
  // An empty plaintext is refused rather than sealed.
  EXPECT_EQ(encryptText("", out), kInvalidArguments);
  EXPECT_STREQ(errorText(kInvalidArguments), "Invalid Argument(s)");
  EXPECT_STREQ(errorText(kUnknownAlgorithm), "Unknown Algorithm");
  // A code with no text of its own gets the catch-all.
  EXPECT_STREQ(errorText(17), "*** UNKNOWN ERROR ***");
}

TEST_F(DataProtectionTest, KeyStoreFailures) {
  std::string value;
  ASSERT_EQ(encryptText("secret", value), kBlobOk);
  // Saved after encryptText created the store, so each case below is a variation of a valid store.
  const std::string store = test::readFile(storePath);
  struct Case {
    const char* name;
    std::string content;
    int code;
  } cases[] = {
      {"short", store.substr(0, 50), kUnexpectedDpSize},
      {"long", store + "x", kUnexpectedDpSize},
      {"empty", "", kUnableToReadDp},
      {"tampered", store.substr(0, 40) + static_cast<char>(store[40] ^ 1) + store.substr(41), kDecodingError},
  };
  // Encrypting and decrypting load the store the same way, so both report the same code for each
  // bad file. 50 or 74 bytes fail the size check, an empty file counts as unreadable, and a
  // flipped bit at byte 40, inside the sealed key, fails secretstream authentication.
  for (const Case& c : cases) {
    test::writeFile(storePath, c.content);
    std::string out;
    EXPECT_EQ(decryptText(value, out), c.code) << c.name;
    EXPECT_EQ(encryptText("x", out), c.code) << c.name;
  }
  std::filesystem::remove(storePath);
  // A directory in place of dp.dat cannot be read as the store.
  std::filesystem::create_directory(storePath);
  std::string out;
  EXPECT_EQ(decryptText(value, out), kUnableToReadDp);
  std::filesystem::remove(storePath);

  test::writeFile(storePath, store);
  ::setenv("QUORLANE_KEYSTORE_KEY", "00", 1);
  // "00" decodes to one byte, not 32, so the key store key is refused before the store is used.
  EXPECT_EQ(decryptText(value, out), kInvalidArguments);
  ::setenv("QUORLANE_KEYSTORE_KEY", "0000000000000000000000000000000000000000000000000000000000000000", 1);
  EXPECT_EQ(decryptText(value, out), kDecodingError) << "sealed with another key store key";
  ::setenv("QUORLANE_KEYSTORE_KEY", kStoreKeyHex, 1);

  // A 4090-character directory plus the separator and "dp.dat" makes a path the host refuses.
  setKeyStoreDirectory(std::string(4090, 'd'));
  EXPECT_EQ(decryptText(value, out), kPathTooLong);
  setKeyStoreDirectory(std::string(4097, 'd'));  // ignored
  // The over-long directory is not taken, so the path still uses the 4090 'd's set before.
  EXPECT_EQ(keyStorePath(), joinPath(std::string(4090, 'd'), "dp.dat"));
  setKeyStoreDirectory(temp.path());

  // A new key store makes the old values undecryptable.
  std::filesystem::remove(storePath);
  // With dp.dat gone, the call creates a new store with a new master key, so the earlier value no
  // longer authenticates. The new file exists afterwards.
  EXPECT_EQ(decryptText(value, out), kDecryptionError);
  EXPECT_TRUE(std::filesystem::exists(storePath));
}

// The key hash is HMAC-SHA-256 keyed with the master key over the store path's bytes, in unpadded
// Base64: 32 bytes give 43 characters. It depends only on store and path, so repeated calls agree.
TEST_F(DataProtectionTest, KeyHashIsHmacOfTheStorePath) {
  std::string hash;
  ASSERT_EQ(getKeyHash(hash), kBlobOk);
  const Key master = masterKey();
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), master.data(), 32, reinterpret_cast<const unsigned char*>(storePath.data()), storePath.size(), mac,
       &length);
  EXPECT_EQ(hash, toBase64(Bytes(mac, mac + 32)));
  EXPECT_EQ(hash.size(), 43u);
  std::string again;
  ASSERT_EQ(getKeyHash(again), kBlobOk);
  EXPECT_EQ(again, hash);
}

// "AES:" + Base64 of the openssl command line's AES-128-CBC encryption (zero IV, no padding of
// its own) of `plain` followed by the padding bytes given.
std::string opensslLegacyValue(const test::TempDir& dir, const std::string& plain, const std::string& padding) {
  // Plaintext and padding go into one file, so openssl encrypts them as a single input.
  test::writeFile(dir.file("plain.bin"), plain + padding);
  const std::string key = "30313233343536373839616263646566";  // "0123456789abcdef"
  // -nopad stops openssl adding padding, so the given padding is the last block as is, and invalid
  // padding can be built. -A puts the Base64 on one line. 2>&1 brings openssl's errors into the
  // output.
  const std::string command = "openssl enc -aes-128-cbc -nopad -K " + key +
                              " -iv 00000000000000000000000000000000 -in " + dir.file("plain.bin") + " -base64 -A 2>&1";
  // pclose as deleter closes the pipe on return. If popen fails, the loop never runs and the
  // result is just "AES:".
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string output;
  char buffer[1024];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  return "AES:" + output;
}

TEST_F(DataProtectionTest, LegacyValuesFromOpensslConvertToDpValues) {
  struct Case {
    std::string plain;
    std::string padding;
  } cases[] = {
      {"secret value", std::string(4, '\x04')},
      {"sixteen bytes!!!", std::string(16, '\x10')},
      {"fifteen bytes!!", "\x01"},
  };
  // Each plaintext plus its padding is a multiple of 16: 12 + 4, 16 + a full block of 16, 15 + 1.
  // convertLegacyValue must strip the padding and reseal the text as a DP value that openValue can
  // open.
  for (const Case& c : cases) {
    const std::string legacy = opensslLegacyValue(temp, c.plain, c.padding);
    std::string converted;
    ASSERT_EQ(convertLegacyValue(legacy, converted), kBlobOk) << legacy;
    EXPECT_EQ(openValue(converted), c.plain);
  }

  test::LogCapture log;
  struct Bad {
    std::string value;
    const char* message;
  } bad[] = {
      {opensslLegacyValue(temp, std::string(15, 'x'), std::string(1, '\0')), "Invalid Padding Size = 0x0."},
      {opensslLegacyValue(temp, std::string(15, 'x'), "\x11"), "Invalid Padding Size = 0x11."},
      {"AES:" + std::string("QUJDREVGR0hJSktMTU5PUFFS"), "Input length (without AES:) must be a multiple of 16 bytes"},
  };
  // A padding byte of 0, or above 16, is rejected and named in the log. 24 Base64 characters give
  // 18 bytes, which is not a multiple of the 16-byte block. Each failure leaves the output as it
  // was.
  for (const Bad& b : bad) {
    std::string converted = "untouched";
    EXPECT_NE(convertLegacyValue(b.value, converted), kBlobOk) << b.value;
    EXPECT_EQ(converted, "untouched");
    EXPECT_NE(log.text().find(b.message), std::string::npos) << b.message;
  }
  std::string out;
  // Characters outside Base64 fail decoding. "AES:" alone decodes to nothing and gives
  // kDecryptionError. A key shorter than 16 bytes is refused.
  EXPECT_EQ(legacyDecrypt("AES:%%%", "", true, out), kBase64DecodingError);
  EXPECT_EQ(legacyDecrypt("AES:", "", true, out), kDecryptionError);
  EXPECT_EQ(legacyDecrypt(std::string(16, 'x'), "short key", false, out), kInvalidArguments);
}

// Adds a config.lua in the same temporary directory and uses the parent fixture's key store.
class ConfigEncryptionTest : public DataProtectionTest {
 protected:
  std::unique_ptr<luaConfigurator> load() {
    auto config = std::make_unique<luaConfigurator>(configPath);
    // initialize returns 0 once the configuration has loaded. A failed load fails the EXPECT but
    // still returns the configurator.
    EXPECT_EQ(config->initialize(), 0);
    return config;
  }
  std::string configPath = temp.file("config.lua");
};

TEST_F(ConfigEncryptionTest, PlainAndLegacySecretsAreEncryptedOnceAndReadBack) {
  // 11 bytes of text and 5 padding bytes of 5 fill one block.
  const std::string legacy = opensslLegacyValue(temp, "legacy pass", std::string(5, '\x05'));
  test::writeFile(configPath,
                  "scripts.rap_password = \"hunter2\" -- the RAP password\n"
                  "scripts.script_resource_password = \"" +
                      legacy + "\"\nscripts.rap_host = \"h\"\n");
  test::LogCapture log;
  auto config = load();
  // The plain secret and the converted legacy one both end up as DP values in the file, and the
  // trailing comment stays. getItem returns the stored DP value, while getEncryptedItem decrypts
  // it.
  ASSERT_EQ(encryptConfigurationFile(config.get()), kConfigurationEncrypted);
  const std::string first = test::readFile(configPath);
  EXPECT_EQ(first.find("hunter2"), std::string::npos) << first;
  EXPECT_EQ(first.find("AES:"), std::string::npos) << first;
  EXPECT_NE(first.find("\" -- the RAP password\n"), std::string::npos) << first;
  EXPECT_TRUE(isEncryptedValue(config->getItem("rap_password")));
  EXPECT_EQ(config->getEncryptedItem("rap_password"), "hunter2");
  EXPECT_EQ(config->getEncryptedItem("script_resource_password"), "legacy pass");

  auto restarted = load();
  EXPECT_EQ(restarted->getEncryptedItem("rap_password"), "hunter2");
  ASSERT_EQ(encryptConfigurationFile(restarted.get()), kConfigurationEncrypted);
  // Values already in DP form are left alone, so the second run writes the same bytes.
  EXPECT_EQ(test::readFile(configPath), first) << "a second start changes nothing";
  std::string hash;
  ASSERT_EQ(getKeyHash(hash), kBlobOk);
  // The run also records the current key hash as data_security_key_hash.
  EXPECT_NE(first.find("scripts.data_security_key_hash=\"" + hash + "\"\n"), std::string::npos) << first;

  // An item that is not a DP value reads as empty, with a logged error; a missing item also reads
  // as empty.
  EXPECT_EQ(restarted->getEncryptedItem("rap_host"), "");
  EXPECT_EQ(restarted->getEncryptedItem("missing"), "");
  const std::string text = log.text();
  EXPECT_NE(text.find("Cannot decrypt encrypted item, Key = rap_host, Error: Base64 Decoding Error"),
            std::string::npos);
  // Neither plaintext reaches the log.
  for (const char* secret : {"hunter2", "legacy pass"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(ConfigEncryptionTest, FailingSecretsStopWithoutWritingAndAMovedStoreIsReported) {
  std::string foreign;
  ASSERT_EQ(encryptText("x", foreign), kBlobOk);
  std::filesystem::remove(storePath);  // the value now belongs to another key store
  const std::string cases[] = {
      "scripts.rap_password = \"" + foreign + "\"\n",
      "scripts.rap_password = \"AES:QUJDREVGR0hJSktMTU5PUFFS\"\n",
  };
  // Neither value can become a DP value under the present store. The first was sealed by a removed
  // store; the second decodes to 18 bytes, no whole AES block. The run stops before writing, so
  // the file still starts with the original line, and the recorded hash "old" is reported as not
  // matching.
  for (const std::string& content : cases) {
    test::writeFile(configPath, content + "scripts.data_security_key_hash = \"old\"\n");
    test::LogCapture log;
    auto config = load();
    EXPECT_NE(encryptConfigurationFile(config.get()), kConfigurationEncrypted);
    const std::string written = test::readFile(configPath);
    EXPECT_TRUE(written.starts_with(content)) << written;
    EXPECT_NE(log.text().find("Data Security Key Hash value does not match expected value"), std::string::npos);
  }
  // A null configurator gives code 8.
  EXPECT_EQ(encryptConfigurationFile(nullptr), 8);
}

}  // namespace
}  // namespace qrl
