// Helpers shared by the client and the server half of the TLS layer.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "transport/TlsClient.h"

namespace qrl {

// The oldest queued OpenSSL error as text (empty queue: "no error details");
// the queue is emptied.
std::string sslErrorText();
// What SSL_get_error's `reason` means, for log lines.
std::string sslFailureText(int reason);
// Logs `format` at TRACE for every cipher the session offers (nothing unless
// TRACE records are kept).
void logOfferedCiphers(const SSL* session, const char* format);
// A session on the object's context whose socket BIO leaves the descriptor
// open; null after logging `sessionError` or `bioError` (each with one %s).
std::unique_ptr<SSL, SslSessionDeleter> newSession(cvTlsClient* client, const char* sessionError, const char* bioError);
// One try of SSL_connect or SSL_accept (`step`) without waiting: 0 when the
// handshake has finished, the poll events it waits for, or -1 when it failed
// (`error` says why).
short stepHandshake(SSL* session, int (*step)(SSL*), std::string& error);
// Drives SSL_connect or SSL_accept on the non-blocking socket until it
// finishes or `timeoutMs` has passed. On failure `error` says why.
bool runHandshake(SSL* session, int handle, int (*step)(SSL*), int timeoutMs, std::string& error);

}  // namespace qrl
