/*
 * Applies a TlsSettings to a connection object one file after another. The private key's
 * passphrase is supplied through a callback that reads it from the configuration each time it is
 * called.
 */
#include "transport/TlsSettings.h"

#include <openssl/crypto.h>

#include <cstring>

#include "logging/Logger.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "TlsSettings::configure()";

std::string readPassphrase(ConfigEngine* config) {
  return config != nullptr ? config->getEncryptedItem("script_resource_passphrase") : "";
}

// Copies the passphrase into OpenSSL's buffer when it fits (else nothing).
cvPasswordCallback passphraseReader(ConfigEngine* config) {
  // The callback keeps only the configuration pointer, so that configuration must still exist
  // whenever the callback runs.
  return [config](char* buffer, int size) {
    std::string passphrase = readPassphrase(config);
    int length = 0;
    // Strictly less than `size` leaves room for the NUL. With the 256-byte buffer, a passphrase of
    // up to 255 characters is copied; a longer one returns 0 and leaves the buffer untouched.
    if (passphrase.size() < static_cast<std::size_t>(size)) {
      length = static_cast<int>(passphrase.size());
      std::memcpy(buffer, passphrase.data(), passphrase.size());
      buffer[length] = '\0';
    }
    // The local copy is wiped on both paths.
    OPENSSL_cleanse(passphrase.data(), passphrase.size());
    return length;
  };
}

}  // namespace

std::string TlsSettings::keyPassphrase() const {
  return readPassphrase(passphraseConfig);
}

int TlsSettings::configure(cvTlsClient* client) const {
  if (client == nullptr) {
    logMsg(kTrace, kOrigin, "Exiting function because cvTlsClient is NULL.");
    return -1;
  }
  if (!caListFile.empty()) {
    if (const int rc = cvTlsClient_SetClientCaList(client, caListFile, ""); rc != 0) {
      logMsg(kError, kOrigin, "Error calling cvTlsClient_SetClientCaList() - return code %d", rc);
    }
  }
  if (!certChainFile.empty()) {
    if (const int rc = cvTlsClient_UseCertificateChainFile(client, certChainFile); rc != 0) {
      logMsg(kError, kOrigin, "Error calling cvTlsClient_UseCertificateChainFile() - return code %d", rc);
    }
  }
  if (!certFile.empty()) {
    if (const int rc = cvTlsClient_UseCertificateFile(client, certFile, SSL_FILETYPE_PEM); rc != 0) {
      logMsg(kError, kOrigin, "Error calling cvTlsClient_UseCertificateFile() - return code %d", rc);
    }
  }
  if (!keyFile.empty()) {
    // Set before the key is loaded, because cvTlsClient_UsePrivateKeyFile fetches the password
    // from this callback during the load.
    cvTlsClient_SetPasswordCallback(client, passphraseReader(passphraseConfig));
    if (const int rc = cvTlsClient_UsePrivateKeyFile(client, keyFile, SSL_FILETYPE_PEM); rc != 0) {
      logMsg(kError, kOrigin, "Error calling cvTlsClient_UsePrivateKeyFile() - return code %d", rc);
    }
  }
  if (!secondCertFile.empty()) {
    if (const int rc = cvTlsClient_UseCertificateFile(client, secondCertFile, SSL_FILETYPE_PEM); rc != 0) {
      logMsg(kError, kOrigin, "Error calling cvTlsClient_UseCertificateFile() - return code %d", rc);
    }
  }
  // Failures above are only logged. The validation flags are applied in every case, and the result
  // is 0.
  cvTlsClient_SetCertValidation(client, validate);
  cvTlsClient_SetSelfSignedAllowed(client, selfSignedAllowed);
  return 0;
}

}  // namespace qrl
