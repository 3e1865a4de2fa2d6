/*
 * Provides a client connection that is either plain or TLS, on top of the cvSocket functions.
 * cvTlsClient_Create makes the socket and, for encrypted clients, an OpenSSL context. The
 * configuration calls change that context or the client's validation flags before
 * cvTlsClient_ConnectSession connects the socket and runs startClientSession. That step creates
 * the session and BIO, sets the server name and hostname checks, runs the handshake and verifies
 * the certificate. Read, Write and Wait go to cvSocket for plain clients and to sslRead and
 * sslWrite for TLS clients; both loop on OpenSSL, waiting on the socket through
 * cvSocket_WaitHandle when OpenSSL asks to. Each public call on a client takes client->lock.
 */
#include "transport/TlsClient.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "logging/SdkLogger.h"
#include "transport/Deadline.h"
#include "transport/SdkLevels.h"
#include "transport/TlsInternal.h"

namespace qrl {
namespace {

bool initializeOpenSsl() {
  if (OPENSSL_init_ssl(0, nullptr) != 1) {
    sdkLog(kSdkError, "CV_SSL_INIT: Error initializing OpenSSL library: %lx.", ERR_get_error());
    return false;
  }
  // These later calls load ciphers, digests and error strings; their results are not checked.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  return true;
}

void logAvailableCiphers(SSL_CTX* context) {
  if (sdkLogLevel() > kSdkTrace) return;
  std::unique_ptr<SSL, SslSessionDeleter> probe(SSL_new(context));
  if (!probe) return;
  std::string ciphers;
  for (int i = 0; const char* name = SSL_get_cipher_list(probe.get(), i); ++i) {
    if (!ciphers.empty()) ciphers += ':';
    ciphers += name;
  }
  sdkLog(kSdkTrace, "Listing all available ciphers: %s", ciphers.c_str());
}

std::unique_ptr<SSL_CTX, SslContextDeleter> createContext() {
  // The static local runs initialization once per process. If it failed, every later call returns
  // null without retrying.
  static const bool initialized = initializeOpenSsl();
  if (!initialized) return nullptr;
  std::unique_ptr<SSL_CTX, SslContextDeleter> context(SSL_CTX_new(TLS_method()));
  if (!context) {
    sdkLog(kSdkError, "CV_NEW_SSL_CTX_FUNC: Error creating SSL context: %s", sslErrorText().c_str());
    return nullptr;
  }
  // Peers that drop the connection without a close-notify end the input
  // like those that send one (browsers and HTTP servers commonly do).
  SSL_CTX_set_options(context.get(), SSL_OP_NO_SSLv3 | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // If the cipher list is rejected, returning drops the unique_ptr, which frees the context.
  if (SSL_CTX_set_cipher_list(context.get(), kCvDefaultCipherList) != 1) {
    sdkLog(kSdkError, "CV_NEW_SSL_CTX_FUNC: Setting SSL cipher string Error: %s", sslErrorText().c_str());
    return nullptr;
  }
  // Partial writes let SSL_write return after part of the data, which sslWrite handles by looping.
  // The moving buffer mode lets a retry pass the remaining bytes from a new address.
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Every server shares one session-id context: 32 zero bytes.
  static constexpr std::array<unsigned char, 32> kSessionIdContext{};
  SSL_CTX_set_session_id_context(context.get(), kSessionIdContext.data(), kSessionIdContext.size());
  // With read-ahead OpenSSL may pull more than a record from the socket, which is why
  // cvTlsClient_Wait checks SSL_has_pending before polling the socket.
  SSL_CTX_set_read_ahead(context.get(), 1);
  logAvailableCiphers(context.get());
  return context;
}

bool isIpLiteral(const std::string& host) {
  // The buffer is sized for an IPv6 address, so it also holds an IPv4 one.
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

short eventsFor(int reason) {
  // Only the WANT reasons map to poll events; 0 tells callers the reason is a failure rather than
  // a wait.
  switch (reason) {
    case SSL_ERROR_WANT_READ: return POLLIN;
    case SSL_ERROR_WANT_WRITE: return POLLOUT;
    case SSL_ERROR_WANT_X509_LOOKUP: return POLLIN | POLLOUT;
    default: return 0;
  }
}

// Steps 1-5 of a client connection on a connected socket; 0 or a cvError.
int startClientSession(cvTlsClient* client) {
  client->ssl = newSession(client, "CV_NEW_SSL_CLIENT: Error creating SSL session. Error: %s",
                           "CV_NEW_SSL_CLIENT: Error creating SSL BIO. Error: %s.");
  SSL* session = client->ssl.get();
  if (session == nullptr) return kCvNoSession;
  const std::string& host = client->socket->host;
  const bool ipHost = isIpLiteral(host);
  // Server name indication carries DNS names only.
  if (!host.empty() && !ipHost) SSL_set_tlsext_host_name(session, host.c_str());

  if (client->validateHostname) {
    // Wildcards that form only part of a name label are not matched.
    SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An IP literal is checked against the certificate's addresses, and any other host against its
    // names.
    const bool set = ipHost ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) == 1
                            : SSL_set1_host(session, host.c_str()) == 1;
    if (!set) {
      sdkLog(kSdkError, "cvTlsClient_EnableHostnameValidation: Failed to set validation hostname to '%s'.",
             host.c_str());
      return kCvHostnameFailed;
    }
    // Peer verification makes the handshake itself fail when the chain does not verify.
    SSL_set_verify(session, SSL_VERIFY_PEER, nullptr);
  }

  std::string error;
  if (!runHandshake(session, client->socket->handle, SSL_connect, client->socket->timeoutMs, error)) {
    sdkLog(kSdkError, "CV_NEW_SSL_CLIENT: SSL handshake error. Error: %s.", error.c_str());
    logOfferedCiphers(session, "CV_NEW_SSL_CLIENT: Ciphers Supported: %s");
    // A failed handshake is reported as a certificate rejection only when certificate validation
    // is on and verification failed.
    const bool certificateFailed = client->validateCert && SSL_get_verify_result(session) != X509_V_OK;
    return certificateFailed ? kCvCertificateRejected : kCvConnectFailed;
  }
  if (!SSL_is_init_finished(session)) {
    sdkLog(kSdkError, "cvTlsClient_ConnectSession: Error initializing SSL connection");
    return kCvConnectFailed;
  }
  if (client->validateCert) {
    long result = SSL_get_verify_result(session);
    // Without a certificate there is nothing that could have failed to verify.
    if (SSL_get0_peer_certificate(session) == nullptr) result = X509_V_ERR_APPLICATION_VERIFICATION;
    // Self-signed results pass only when selfSignedOk is set; every other non-OK result is
    // rejected.
    const bool selfSigned =
        result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
    if (result != X509_V_OK && !(client->selfSignedOk && selfSigned)) {
      sdkLog(kSdkError, "CV_VALIDATE_CERT: Certificate rejected.  Code: %d, Reason = %s", static_cast<int>(result),
             X509_verify_cert_error_string(result));
      sdkLog(kSdkError, "cvTlsClient_ConnectSession: Invalid certificate.");
      return kCvCertificateRejected;
    }
  }
  return 0;
}

// True while a TLS record has begun arriving but is not complete.
bool recordInProgress(const SSL* session) {
  return SSL_has_pending(session) == 1 || std::strcmp(SSL_rstate_string(session), "RB") == 0;
}

long sslRead(cvTlsClient* client, void* buffer, int length, const Deadline& callerWait) {
  SSL* session = client->ssl.get();
  const int handle = client->socket->handle;
  std::optional<Deadline> recordDeadline;
  // A caller that only looks gets what has come: OpenSSL keeps a partial
  // record for the next read.
  const bool looksOnly = callerWait.remainingMs() == 0;
  for (int attempt = 1;; ++attempt) {
    ERR_clear_error();
    const int count = SSL_read(session, buffer, length);
    if (count > 0) return count;
    const int reason = SSL_get_error(session, count);
    if (reason == SSL_ERROR_ZERO_RETURN) {
      sdkLog(kSdkTrace, "CV_SSL_READ: Read 0 bytes");
      // Recorded so that cvTlsClient_PeerClosed reports it; 0 here means end of input, not a
      // time-out.
      client->socket->peerClosed = true;
      return 0;
    }
    const short events = eventsFor(reason);
    if (events == 0) {
      const std::string failure = sslFailureText(reason);
      sdkLog(kSdkError, "CV_SSL_READ: Error reading from SSL stream");
      sdkLog(kSdkError, "CV_SSL_READ: Timed out or error waiting reading from socket. Error: %s", failure.c_str());
      return -kCvReadFailed;
    }
    if (!recordInProgress(session) || looksOnly) {
      // Between records the caller's wait applies.
      if (!cvSocket_WaitHandle(handle, events, callerWait.remainingMs())) return 0;
      continue;
    }
    sdkLog(kSdkInfo, "CV_SSL_READ: Read BLOCK on try %d. Error: %s", attempt, sslFailureText(reason).c_str());
    // The record deadline starts at the first block inside a record and spans the later waits.
    // Running out is an error rather than 0, unlike the caller's wait above.
    if (!recordDeadline) recordDeadline.emplace(kCvTlsReadDeadlineMs);
    if (!cvSocket_WaitHandle(handle, events, recordDeadline->remainingMs())) {
      sdkLog(kSdkError, "CV_SSL_READ: Timed out or error waiting reading from socket. Error: %s",
             "no complete record within the read deadline");
      return -kCvReadFailed;
    }
  }
}

long sslWrite(SSL* session, int handle, const char* bytes, std::size_t length, int timeoutMs) {
  // The time-out is spread over the first try and the retries.
  const int slice = timeoutMs < 0 ? -1 : timeoutMs / (kCvWriteRetries + 1);
  std::size_t written = 0;
  int retries = 0;
  while (written < length) {
    ERR_clear_error();
    // SSL_write takes an int, so longer data goes in chunks of at most INT_MAX bytes.
    const int chunk = static_cast<int>(std::min<std::size_t>(length - written, INT_MAX));
    const int count = SSL_write(session, bytes + written, chunk);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
      // Progress resets the counter, so the limit counts consecutive waits that failed.
      retries = 0;
      continue;
    }
    const int reason = SSL_get_error(session, count);
    if (const short events = eventsFor(reason); events != 0) {
      if (cvSocket_WaitHandle(handle, events, slice)) continue;
      // Returns 0 whatever was already written.
      if (retries == kCvWriteRetries) return 0;
      sdkLog(kSdkError, "CV_SSL_WRITE: Write BLOCK. Retry %d in 5 msec", ++retries);
      continue;
    }
    if (reason == SSL_ERROR_ZERO_RETURN) {
      sdkLog(kSdkWarn, "CV_SSL_WRITE: Zero bytes written.");
    } else {
      sdkLog(kSdkError, "CV_SSL_WRITE:  Write failed. Error:  %s", sslFailureText(reason).c_str());
    }
    // SSL_write's result, 0 or negative, is passed on.
    return count;
  }
  return static_cast<long>(written);
}

}  // namespace

std::string sslErrorText() {
  const unsigned long code = ERR_get_error();
  // The rest of the error queue is cleared so later calls do not report stale errors; only the
  // first error's text is returned.
  ERR_clear_error();
  if (code == 0) return "no error details";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string sslFailureText(int reason) {
  switch (reason) {
    case SSL_ERROR_SSL: return sslErrorText();
    // SYSCALL with errno 0 is reported as the peer closing.
    case SSL_ERROR_SYSCALL: return errno != 0 ? std::strerror(errno) : "connection closed by peer";
    case SSL_ERROR_ZERO_RETURN: return "connection closed by peer";
    case SSL_ERROR_WANT_READ: return "want read";
    case SSL_ERROR_WANT_WRITE: return "want write";
    case SSL_ERROR_WANT_X509_LOOKUP: return "want X509 lookup";
    default: return "SSL error " + std::to_string(reason);
  }
}

void logOfferedCiphers(const SSL* session, const char* format) {
  if (sdkLogLevel() > kSdkTrace) return;
  for (int i = 0; const char* name = SSL_get_cipher_list(session, i); ++i) sdkLog(kSdkTrace, format, name);
}

std::unique_ptr<SSL, SslSessionDeleter> newSession(cvTlsClient* client, const char* sessionError,
                                                   const char* bioError) {
  std::unique_ptr<SSL, SslSessionDeleter> session(SSL_new(client->ctx.get()));
  if (!session) {
    sdkLog(kSdkError, sessionError, sslErrorText().c_str());
    return nullptr;
  }
  // With BIO_NOCLOSE, freeing the session leaves the socket handle open for cvSocket_Close.
  BIO* bio = BIO_new_socket(client->socket->handle, BIO_NOCLOSE);
  if (bio == nullptr) {
    sdkLog(kSdkError, bioError, sslErrorText().c_str());
    return nullptr;
  }
  // One BIO serves both directions, and the session takes it over, so it is freed with the
  // session.
  SSL_set_bio(session.get(), bio, bio);
  return session;
}

// Returns 0 when the step completed, -1 on failure with error filled in, and otherwise the poll
// events to wait for.
short stepHandshake(SSL* session, int (*step)(SSL*), std::string& error) {
  ERR_clear_error();
  const int rc = step(session);
  if (rc == 1) return 0;
  const int reason = SSL_get_error(session, rc);
  const short events = eventsFor(reason);
  if (events == 0) error = sslFailureText(reason);
  return events == 0 ? -1 : events;
}

bool runHandshake(SSL* session, int handle, int (*step)(SSL*), int timeoutMs, std::string& error) {
  // One deadline bounds the whole handshake across all its waits.
  const Deadline deadline(timeoutMs);
  for (;;) {
    const short events = stepHandshake(session, step, error);
    if (events == 0) return true;
    if (events < 0) return false;
    if (!cvSocket_WaitHandle(handle, events, deadline.remainingMs())) {
      error = "handshake timed out";
      return false;
    }
  }
}

int cvTlsClient_Create(std::string_view host, std::uint16_t port, bool encrypted, std::unique_ptr<cvTlsClient>& out) {
  sdkLog(kSdkDebug, "cvTlsClient_Create: Initializing TLS Client");
  auto client = std::make_unique<cvTlsClient>();
  client->isEncrypted = encrypted;
  client->socket = cvSocket_Create(host, port);
  // On failure the partly built client is destroyed and out is left untouched.
  if (!client->socket) return kCvSocketCreateFailed;
  if (encrypted) {
    client->ctx = createContext();
    if (!client->ctx) return kCvContextCreateFailed;
  }
  out = std::move(client);
  return 0;
}

int cvTlsClient_ConnectSession(cvTlsClient* client) {
  if (client == nullptr) return kCvMissingArgument;
  std::lock_guard guard(client->lock);
  sdkLog(kSdkDebug, "cvTlsClient_ConnectSession: Connecting to server");
  // State is cleared first, so a failed reconnect leaves the client marked not connected and
  // without a session.
  client->isConnected = false;
  client->ssl.reset();
  if (const int rc = cvSocket_Connect(client->socket.get()); rc != 0) {
    sdkLog(kSdkError, "cvTlsClient_ConnectSession: Error initializing socket connection. Err = %d", rc);
    return kCvConnectFailed;
  }
  if (client->isEncrypted) {
    if (const int rc = startClientSession(client); rc != 0) {
      // After a TLS failure the session is dropped and the socket closed, so a retry starts clean.
      client->ssl.reset();
      cvSocket_Close(client->socket.get());
      return rc;
    }
    sdkLog(kSdkDebug, "cvTlsClient_ConnectSession: TLS connection established");
  }
  client->isConnected = true;
  return 0;
}

long cvTlsClient_Read(cvTlsClient* client, void* buffer, std::size_t length, int timeoutMs) {
  if (client == nullptr) return -1;
  std::lock_guard guard(client->lock);
  if (!client->isEncrypted) return cvSocket_Read(client->socket.get(), buffer, length, timeoutMs);
  if (!client->ssl) {
    sdkLog(kSdkError, "cvTlsClient_Read: NULL t->ssl pointer");
    return -1;
  }
  const int asked = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
  // A time-out of 0 makes sslRead's wait 0, the case where a caller only looks.
  const long count = sslRead(client, buffer, asked, Deadline(timeoutMs));
  if (count < 0) {
    sdkLog(kSdkError, "cvTlsClient_Read: Error during read.  Error code: %ld", count);
  } else {
    sdkLog(kSdkTrace, "cvTlsClient_Read: Read: %ld, Asked for: %d", count, asked);
  }
  return count;
}

long cvTlsClient_Write(cvTlsClient* client, const void* buffer, std::size_t length, int timeoutMs) {
  if (client == nullptr) return -1;
  std::lock_guard guard(client->lock);
  if (!client->isEncrypted) return cvSocket_Write(client->socket.get(), buffer, length, timeoutMs);
  if (!client->ssl) return -1;
  return sslWrite(client->ssl.get(), client->socket->handle, static_cast<const char*>(buffer), length, timeoutMs);
}

bool cvTlsClient_Wait(cvTlsClient* client, int timeoutMs) {
  if (client == nullptr) return false;
  std::lock_guard guard(client->lock);
  // Decrypted bytes already held by OpenSSL would not make the socket readable.
  if (client->ssl && SSL_has_pending(client->ssl.get()) == 1) return true;
  return cvSocket_Wait(client->socket.get(), timeoutMs);
}

bool cvTlsClient_PeerClosed(cvTlsClient* client) {
  if (client == nullptr) return true;
  std::lock_guard guard(client->lock);
  return client->socket->peerClosed;
}

int cvTlsClient_Close(cvTlsClient* client) {
  if (client == nullptr) return kCvMissingArgument;
  std::lock_guard guard(client->lock);
  sdkLog(kSdkDebug, "cvTlsClient_Close: Disconnecting from server");
  // The close-notify is attempted only on a connected session. Its result is ignored, and the
  // error queue is cleared on both sides so nothing leaks into a later sslErrorText().
  if (client->ssl && client->isConnected) {
    ERR_clear_error();
    SSL_shutdown(client->ssl.get());
    ERR_clear_error();
  }
  cvSocket_Close(client->socket.get());
  if (client->ssl) {
    sdkLog(kSdkDebug, "cvTlsClient_Close: Deleting SSL session");
    client->ssl.reset();
  }
  client->isConnected = false;
  return 0;
}

bool cvTlsClient_IsConnected(cvTlsClient* client) {
  if (client == nullptr) return false;
  std::lock_guard guard(client->lock);
  return client->isConnected;
}

void cvTlsClient_SetCertValidation(cvTlsClient* client, bool on) {
  std::lock_guard guard(client->lock);
  client->validateCert = on;
}

void cvTlsClient_SetSelfSignedAllowed(cvTlsClient* client, bool on) {
  std::lock_guard guard(client->lock);
  client->selfSignedOk = on;
}

void cvTlsClient_SetHostnameValidation(cvTlsClient* client, bool on) {
  std::lock_guard guard(client->lock);
  client->validateHostname = on;
}

void cvTlsClient_SetVerifyCallback(cvTlsClient* client, cvVerifyCallback callback) {
  std::lock_guard guard(client->lock);
  if (!client->ctx) return;
  SSL_CTX_set_verify(client->ctx.get(), callback != nullptr ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, callback);
  // The client is attached to the context so that a verify callback can find it through
  // cvTlsClient_FromStore.
  SSL_CTX_set_app_data(client->ctx.get(), client);
}

cvTlsClient* cvTlsClient_FromStore(X509_STORE_CTX* store) {
  // The store carries the SSL session under OpenSSL's index, and its context carries the client
  // set by cvTlsClient_SetVerifyCallback.
  const auto* session =
      static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (session == nullptr) return nullptr;
  return static_cast<cvTlsClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(session)));
}

int cvTlsClient_SetClientCaList(cvTlsClient* client, const std::string& file, const std::string& directory) {
  if (client == nullptr || !client->ctx) return -1;
  std::lock_guard guard(client->lock);
  // An empty file or directory is passed as null, so OpenSSL skips that location.
  if (SSL_CTX_load_verify_locations(client->ctx.get(), file.empty() ? nullptr : file.c_str(),
                                    directory.empty() ? nullptr : directory.c_str()) != 1) {
    sdkLog(kSdkError, "CV_SET_CLIENT_CA_LIST: Loading a certificate authority chain from file into the ctx: %s.",
           sslErrorText().c_str());
    return kCvLoadFailed;
  }
  return 0;
}

int cvTlsClient_UseSystemCaList(cvTlsClient* client) {
  if (client == nullptr || !client->ctx) return -1;
  std::lock_guard guard(client->lock);
  // The hashed directory, read one certificate at a time as a chain needs it:
  // loading the system's bundle file would cost tens of milliseconds per
  // connection.
  const char* directory = std::getenv(X509_get_default_cert_dir_env());
  // The environment variable named by OpenSSL overrides its built-in default directory.
  if (directory == nullptr) directory = X509_get_default_cert_dir();
  if (SSL_CTX_load_verify_locations(client->ctx.get(), nullptr, directory) != 1) {
    sdkLog(kSdkError, "CV_SET_CLIENT_CA_LIST: Loading a certificate authority chain from file into the ctx: %s.",
           sslErrorText().c_str());
    return kCvLoadFailed;
  }
  return 0;
}

int cvTlsClient_UseCertificateChainFile(cvTlsClient* client, const std::string& file) {
  if (client == nullptr || !client->ctx) return -1;
  std::lock_guard guard(client->lock);
  if (SSL_CTX_use_certificate_chain_file(client->ctx.get(), file.c_str()) != 1) {
    sdkLog(kSdkError, "CV_USE_CERT_CHAIN_FILE: Error setting the default location for certificate chain: %s.",
           sslErrorText().c_str());
    return kCvLoadFailed;
  }
  return 0;
}

int cvTlsClient_UseCertificateFile(cvTlsClient* client, const std::string& file, int type) {
  if (client == nullptr || !client->ctx) return -1;
  std::lock_guard guard(client->lock);
  if (SSL_CTX_use_certificate_file(client->ctx.get(), file.c_str(), type) != 1) {
    ERR_clear_error();
    sdkLog(kSdkError, "CV_USE_CERT_FILE: Error setting the certificate file.");
    return -1;
  }
  return 0;
}

int cvTlsClient_UsePrivateKeyFile(cvTlsClient* client, const std::string& file, int type) {
  if (client == nullptr || !client->ctx) return -1;
  std::lock_guard guard(client->lock);
  std::array<char, kCvPasswordBufferSize> password{};
  if (client->passwordCallback) {
    client->passwordCallback(password.data(), static_cast<int>(password.size()));
    // The last byte is forced to zero in case the callback filled the whole buffer.
    password.back() = '\0';
  } else {
    sdkLog(kSdkError, "cvConvertCallbackToPasswd - password callback function was null.");
  }
  // OpenSSL's default password callback hands out this text; being set, it
  // also keeps OpenSSL from prompting on a terminal.
  SSL_CTX_set_default_passwd_cb_userdata(client->ctx.get(), password.data());
  const int rc = SSL_CTX_use_PrivateKey_file(client->ctx.get(), file.c_str(), type);
  // The userdata points at this stack array, so it is unset and the password wiped right after the
  // key is loaded, whether loading succeeded or not.
  SSL_CTX_set_default_passwd_cb_userdata(client->ctx.get(), nullptr);
  OPENSSL_cleanse(password.data(), password.size());
  if (rc != 1) {
    sdkLog(kSdkError, "CV_USE_KEY_FILE: Error setting the key file - %s", sslErrorText().c_str());
    return -1;
  }
  return 0;
}

void cvTlsClient_SetPasswordCallback(cvTlsClient* client, cvPasswordCallback callback) {
  std::lock_guard guard(client->lock);
  client->passwordCallback = std::move(callback);
}

int cvTls_IsFipsModeSupported() {
  // Both FIPS functions report that FIPS mode is not supported.
  return kCvFipsUnsupported;
}
int cvTls_EnableFipsMode() {
  return kCvFipsUnsupported;
}

}  // namespace qrl
