// cvTlsClient: one connection object of the socket and TLS layer: a socket
// (Socket.h), its own OpenSSL context and, once connected, a TLS session.
// It serves both sides: clients connect with cvTlsClient_ConnectSession,
// servers adopt an accepted socket and run cvTlsServer_Create and
// cvTlsServer_Accept.
//
// Every operation takes the object's mutex. Functions return 0 or a code of
// cvError (Socket.h) unless stated otherwise and log through sdkLog.
//
// Contexts: OpenSSL is initialised once per process; every encrypted object
// gets a context for any TLS version but SSLv3, with a fixed cipher list.
// Unencrypted objects have no context and talk plainly on their socket.
//
// Time limits: connecting and handshakes are bounded by the socket's
// `timeoutMs`. A read waits for the first byte as long as the caller allows;
// once a TLS record has begun, the rest must arrive within 10 seconds, else the
// read fails with -kCvReadFailed. A write gives up (result 0) after the peer
// has taken nothing for the caller's time-out.
//
// Peers that close without a TLS close-notify end the input like those that
// send one: the read gives 0 and cvTlsClient_PeerClosed becomes true.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "transport/Socket.h"

namespace qrl {

struct SslContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslSessionDeleter {
  void operator()(SSL* session) const { SSL_free(session); }
};

// Writes the private key's password (NUL-terminated) into `buffer` of `size`
// bytes and returns its length.
using cvPasswordCallback = std::function<int(char* buffer, int size)>;
// OpenSSL's certificate verification callback: 1 accepts, 0 rejects.
using cvVerifyCallback = int (*)(int preverified, X509_STORE_CTX* store);

inline constexpr char kCvDefaultCipherList[] =
    "ALL:!aNULL:!eNULL:!LOW:!3DES:!MD5:!EXP:!PSK:!DSS:!RC4:!SEED:!ADH:!IDEA:!3DES:!SRP";
inline constexpr int kCvTlsReadDeadlineMs = 10000;
inline constexpr int kCvWriteRetries = 3;
inline constexpr int kCvPasswordBufferSize = 256;

struct cvTlsClient {
  std::unique_ptr<cvSocket> socket;
  std::unique_ptr<SSL_CTX, SslContextDeleter> ctx;  // none when unencrypted
  std::unique_ptr<SSL, SslSessionDeleter> ssl;      // none until connected
  cvPasswordCallback passwordCallback;
  bool selfSignedOk = false;
  bool validateCert = true;
  bool isConnected = false;
  bool isEncrypted = true;
  bool validateHostname = true;
  std::mutex lock;
};

// Creates the object for `host` and `port` (empty host: a server-side object
// waiting for an accepted socket). 0, kCvSocketCreateFailed (host not
// resolved) or kCvContextCreateFailed.
int cvTlsClient_Create(std::string_view host, std::uint16_t port, bool encrypted, std::unique_ptr<cvTlsClient>& out);

// Connects the socket and, when encrypted, runs the client handshake with
// server name indication, the host-name check when enabled and the
// certificate rules: the verify result must be 0, or 18/19 (self-signed leaf,
// self-signed certificate in the chain) when self-signed certificates are
// allowed. 0, kCvConnectFailed, kCvCertificateRejected (also when the
// handshake failed on the certificate), kCvNoSession or kCvHostnameFailed.
// On failure the socket is closed again.
int cvTlsClient_ConnectSession(cvTlsClient* client);

// Bytes read (waiting up to `timeoutMs` for the first), 0 when nothing
// arrived in time or the peer closed, negative on failure (-kCvReadFailed
// for a TLS read that failed or timed out).
long cvTlsClient_Read(cvTlsClient* client, void* buffer, std::size_t length, int timeoutMs);
// All `length` bytes, or 0 / negative when the write failed.
long cvTlsClient_Write(cvTlsClient* client, const void* buffer, std::size_t length, int timeoutMs);
// True when decrypted bytes are waiting or the socket becomes readable in time.
bool cvTlsClient_Wait(cvTlsClient* client, int timeoutMs);
bool cvTlsClient_PeerClosed(cvTlsClient* client);

// Sends a close-notify when a session is up, closes the socket and frees the
// session; the object can connect again. 0 or kCvMissingArgument.
int cvTlsClient_Close(cvTlsClient* client);
bool cvTlsClient_IsConnected(cvTlsClient* client);

void cvTlsClient_SetCertValidation(cvTlsClient* client, bool on);
void cvTlsClient_SetSelfSignedAllowed(cvTlsClient* client, bool on);
void cvTlsClient_SetHostnameValidation(cvTlsClient* client, bool on);
// Installs `callback` with peer verification on the context (none: no
// verification) and stores the object in the context's application data,
// where cvTlsClient_FromStore finds it.
void cvTlsClient_SetVerifyCallback(cvTlsClient* client, cvVerifyCallback callback);
cvTlsClient* cvTlsClient_FromStore(X509_STORE_CTX* store);

// Certificate authorities that verify the peer: a file and/or a directory
// (either may be empty). 0, kCvLoadFailed, or -1 without a context.
int cvTlsClient_SetClientCaList(cvTlsClient* client, const std::string& file, const std::string& directory);
// The system's certificate authorities (the directory OpenSSL names, or
// $SSL_CERT_DIR).
int cvTlsClient_UseSystemCaList(cvTlsClient* client);
// 0, kCvLoadFailed, or -1 without a context.
int cvTlsClient_UseCertificateChainFile(cvTlsClient* client, const std::string& file);
// 0 or -1. `type` is SSL_FILETYPE_PEM or SSL_FILETYPE_ASN1.
int cvTlsClient_UseCertificateFile(cvTlsClient* client, const std::string& file, int type);
// Fetches the password from the password callback into a 256-byte buffer,
// loads the key with it and wipes the buffer. Without a callback the
// password is empty (OpenSSL never prompts). 0 or -1.
int cvTlsClient_UsePrivateKeyFile(cvTlsClient* client, const std::string& file, int type);
void cvTlsClient_SetPasswordCallback(cvTlsClient* client, cvPasswordCallback callback);

// Makes the object use `context` (shared: its reference count is raised)
// instead of its own. A context may be shared once it is configured: from
// then on connections only read it.
void cvTlsClient_ShareContext(cvTlsClient* client, SSL_CTX* context);
// Server side: takes over an accepted connection (closing the previous one);
// an unencrypted object is connected from then on.
void cvTlsClient_Adopt(cvTlsClient* client, int handle);
// On an object whose socket holds an accepted connection:
// checks that the key matches the certificate and prepares the session
// (0, kCvConnectFailed without an open socket, 4 on failure) ...
int cvTlsServer_Create(cvTlsClient* client);
// ... then runs the handshake (0, or -1) and marks the object connected.
int cvTlsServer_Accept(cvTlsClient* client);
// ... or runs what it can of the handshake without waiting: 1 when it has
// finished (the object is then connected), 0 when it waits for the peer,
// -1 on failure.
int cvTlsServer_AcceptStep(cvTlsClient* client);

// This layer has no FIPS mode: both answer kCvFipsUnsupported.
int cvTls_IsFipsModeSupported();
int cvTls_EnableFipsMode();

}  // namespace qrl
