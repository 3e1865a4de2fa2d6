/*
 * Server half of the connection object. Adopt hands an accepted descriptor to the object, and
 * cvTlsServer_Create checks the key against the certificate and builds the session. Then either
 * cvTlsServer_Accept runs the whole handshake within the socket's time-out, or
 * cvTlsServer_AcceptStep is called again each time the socket is ready until it returns 1. Each
 * function holds the object's mutex for its whole run, and only a finished handshake sets
 * isConnected on an encrypted object.
 */
#include <openssl/err.h>

#include "logging/SdkLogger.h"
#include "transport/SdkLevels.h"
#include "transport/TlsClient.h"
#include "transport/TlsInternal.h"

namespace qrl {
namespace {

// Returned by cvTlsServer_Create when the key does not match the certificate or the session could
// not be made.
constexpr int kServerSessionFailed = 4;

}  // namespace

void cvTlsClient_Adopt(cvTlsClient* client, int handle) {
  std::lock_guard guard(client->lock);
  // The old session was built on the previous descriptor; dropping it makes cvTlsServer_Create
  // build a fresh one for this connection.
  client->ssl.reset();
  cvSocket_Adopt(client->socket.get(), handle);
  cvSocket_SetNoDelay(handle);
  // An encrypted object stays unconnected until a handshake completes.
  client->isConnected = !client->isEncrypted;
}

void cvTlsClient_ShareContext(cvTlsClient* client, SSL_CTX* context) {
  std::lock_guard guard(client->lock);
  // Unencrypted objects keep no context. If the reference cannot be taken, the object keeps its
  // own context. On success, reset() frees the object's own context.
  if (!client->isEncrypted || SSL_CTX_up_ref(context) != 1) return;
  client->ctx.reset(context);
}

int cvTlsServer_Create(cvTlsClient* client) {
  if (client == nullptr) return kCvMissingArgument;
  std::lock_guard guard(client->lock);
  sdkLog(kSdkDebug, "cvTlsServer_Create: Connecting to server");
  if (client->socket->state != 1 || client->socket->handle < 0) {
    sdkLog(kSdkError, "cvTlsServer_Create: Socket is not open");
    return kCvConnectFailed;
  }
  if (!client->isEncrypted) return 0;
  if (SSL_CTX_check_private_key(client->ctx.get()) != 1) {
    sdkLog(kSdkError, "CV_NEW_SERVER: Error validating server certificate/key pair. Error: %s", sslErrorText().c_str());
    return kServerSessionFailed;
  }
  client->ssl = newSession(client, "CV_NEW_SERVER: Error creating SSL session. Error: %s",
                           "CV_NEW_SERVER: Error creating SSL BIO. Error: %s.");
  if (!client->ssl) return kServerSessionFailed;
  sdkLog(kSdkDebug, "cvTlsServer_Create: TLS server socket established");
  return 0;
}

int cvTlsServer_AcceptStep(cvTlsClient* client) {
  if (client == nullptr) return -1;
  std::lock_guard guard(client->lock);
  if (!client->ssl) return -1;
  std::string error;
  const short events = stepHandshake(client->ssl.get(), SSL_accept, error);
  // Positive means the handshake waits for the peer; the caller polls the socket and calls again.
  if (events > 0) return 0;
  if (events < 0) {
    sdkLog(kSdkError, "CV_SSL_ACCEPT: SSL handshake error. Error: %s.", error.c_str());
    logOfferedCiphers(client->ssl.get(), "  Ciphers Supported: %s");
    return -1;
  }
  client->isConnected = true;
  return 1;
}

int cvTlsServer_Accept(cvTlsClient* client) {
  if (client == nullptr) return -1;
  std::lock_guard guard(client->lock);
  sdkLog(kSdkDebug, "cvTlsServer_Accept: Client Handshake in progress");
  if (!client->ssl) return -1;
  std::string error;
  if (!runHandshake(client->ssl.get(), client->socket->handle, SSL_accept, client->socket->timeoutMs, error)) {
    sdkLog(kSdkError, "CV_SSL_ACCEPT: SSL handshake error. Error: %s.", error.c_str());
    logOfferedCiphers(client->ssl.get(), "  Ciphers Supported: %s");
    return -1;
  }
  client->isConnected = true;
  return 0;
}

}  // namespace qrl
