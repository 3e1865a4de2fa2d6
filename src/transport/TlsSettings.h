// TlsSettings: the TLS options of a stream (TlsStream.h): the files that
// identify this side and verify the peer, and how strictly the peer's
// certificate is checked.
//
// configure() applies them to a connection object. Files that do not load
// are logged and skipped: they do not stop the stream. The private key's
// passphrase is read, when the key is loaded, as the configuration item
// "script_resource_passphrase" through `passphraseConfig`'s decrypting
// look-up (without a configuration the passphrase is empty); `keyPassword`
// is only kept.
#pragma once

#include <string>

#include "config/ConfigEngine.h"
#include "transport/TlsClient.h"

namespace qrl {

struct TlsSettings {
  // 0, or -1 without a connection object.
  int configure(cvTlsClient* client) const;
  // The private key's passphrase (empty without a configuration). The caller
  // wipes it (OPENSSL_cleanse) when done.
  std::string keyPassphrase() const;

  std::string keyFile;
  std::string keyPassword;
  std::string caListFile;      // certificate authorities that verify the peer
  std::string certChainFile;   // PEM
  std::string certFile;        // PEM
  std::string secondCertFile;  // PEM, loaded after the key
  std::string extraFile;       // kept, not used
  bool validate = true;        // verify the peer's certificate
  bool selfSignedAllowed = false;
  ConfigEngine* passphraseConfig = nullptr;  // not owned
};

}  // namespace qrl
