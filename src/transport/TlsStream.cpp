/*
 * Drives a connection object of the TLS layer for a stream. createConnection makes it once and
 * applies the time-out, the host-name rule and the settings, and the doopen methods then connect
 * it. Raw reads, writes, waits and close forward to it under lock_, and reads and writes pick the
 * plain socket or the TLS calls by useTls_. VerifyCallback decides, certificate by certificate,
 * whether a TLS client handshake may go on.
 */
#include "transport/TlsStream.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "logging/Logger.h"
#include "transport/FingerprintManager.h"

namespace qrl {

TlsStream::TlsStream(std::string host, std::uint16_t port, bool isClient, bool useTls)
    : host_(std::move(host)), port_(port), isClient_(isClient), useTls_(useTls) {}

TlsStream::~TlsStream() {
  // The connection object is released under lock_, so it is not freed while another call holds the
  // lock.
  close();
  std::lock_guard guard(lock_);
  tlsClient_.reset();
}

void TlsStream::setSecondCertFile(std::string extra, std::string file) {
  settings_.extraFile = std::move(extra);
  settings_.secondCertFile = std::move(file);
}

void TlsStream::setKeyFile(std::string file, std::string password) {
  settings_.keyFile = std::move(file);
  settings_.keyPassword = std::move(password);
}

bool TlsStream::isConnected() {
  std::lock_guard guard(lock_);
  return cvTlsClient_IsConnected(tlsClient_.get());
}

long TlsStream::writeRaw(std::string_view text) {
  std::lock_guard guard(lock_);
  if (!tlsClient_ || text.empty()) return -1;
  return cvSocket_Write(tlsClient_->socket.get(), text.data(), text.size(), timeout());
}

void TlsStream::createConnection(const char* origin) {
  std::lock_guard guard(lock_);
  // The object is made only once and kept across closes. On failure tlsClient_ stays null, which
  // the doopen methods turn into "Error Initializing Socket".
  if (!tlsClient_ && cvTlsClient_Create(host_, port_, useTls_, tlsClient_) != 0) {
    logMsg(kError, origin, "Error creating cvTlsClient");
    return;
  }
  // Re-applied on every open, so a changed timeout() takes effect on the next connect.
  tlsClient_->socket->timeoutMs = timeout();
  // A self-signed certificate proves no name, so names are checked only where
  // the chain has to verify.
  cvTlsClient_SetHostnameValidation(tlsClient_.get(), settings_.validate && !settings_.selfSignedAllowed);
  if (useTls_) configureConnection(tlsClient_.get());
}

void TlsStream::doclose() {
  std::lock_guard guard(lock_);
  logMsg(kDebug, "TlsStream::doclose", "Disconeccting socket");
  cvTlsClient_Close(tlsClient_.get());
}

long TlsStream::rawRead(char* buffer, std::size_t count, int timeoutMs) {
  // A zero count returns 0 before any check, even without a connection.
  if (count < 1) return 0;
  std::lock_guard guard(lock_);
  if (!tlsClient_ || tlsClient_->socket->handle < 0 || buffer == nullptr) return -1;
  if (!useTls_) return cvSocket_Read(tlsClient_->socket.get(), buffer, count, timeoutMs);
  return cvTlsClient_Read(tlsClient_.get(), buffer, count, timeoutMs);
}

long TlsStream::rawWrite(const char* buffer, std::size_t count, int timeoutMs) {
  if (count < 1) return 0;
  std::lock_guard guard(lock_);
  if (!tlsClient_ || tlsClient_->socket->handle < 0 || buffer == nullptr) return -1;
  if (!useTls_) return cvSocket_Write(tlsClient_->socket.get(), buffer, count, timeoutMs);
  return cvTlsClient_Write(tlsClient_.get(), buffer, count, timeoutMs);
}

bool TlsStream::inputEnded() {
  std::lock_guard guard(lock_);
  return cvTlsClient_PeerClosed(tlsClient_.get());
}

bool TlsStream::waitForInput(int milliseconds) {
  std::lock_guard guard(lock_);
  return cvTlsClient_Wait(tlsClient_.get(), milliseconds);
}

void TlsClientStream::doopen() {
  createConnection("TlsClientStream:: doopen");
  std::lock_guard guard(lock());
  cvTlsClient* client = connection();
  if (client == nullptr) throw StreamError("Error Initializing Socket");
  // An already connected object is reused as it is: there is no new handshake, and the verify
  // callback and CA list below are not applied again.
  if (cvTlsClient_IsConnected(client)) {
    logMsg(kWarn, "TlsClientStream::doopen", "ssl session already open");
    setStatus(Status::connected);
    return;
  }
  const TlsSettings& settings = tlsSettings();
  cvTlsClient_SetVerifyCallback(client, settings.validate ? &VerifyCallback : nullptr);
  if (settings.validate && settings.caListFile.empty()) cvTlsClient_UseSystemCaList(client);

  logMsg(kTrace, "TlsClientStream::doopen", "Opening new TLS CLIENT STREAM");
  setStatus(Status::connecting);
  // kCvNoSession, kCvHostnameFailed and any other code end as "Unknown socket error".
  switch (cvTlsClient_ConnectSession(client)) {
    case 0: break;
    case kCvConnectFailed: throw StreamError("Error initializing socket");
    case kCvCertificateRejected: throw StreamError("Invalid TLS Certificate");
    default: throw StreamError("Unknown socket error");
  }
  // A zero result that still leaves the object unconnected is closed and reported as a failed
  // handshake.
  if (!cvTlsClient_IsConnected(client)) {
    logMsg(kError, "TlsClientStream::doopen", "TLS Handshake Failed. Error: %d", kCvConnectFailed);
    cvTlsClient_Close(client);
    throw StreamError("TLS Handshake Failed");
  }
  setStatus(Status::connected);
}

int TlsClientStream::VerifyCallback(int preverified, X509_STORE_CTX* store) {
  constexpr const char* kOrigin = "TlsClientStream::VerifyCallback";
  // Certificates above the leaf pass only when OpenSSL verified them with no error; selfSignedOk
  // has no effect at these depths.
  if (X509_STORE_CTX_get_error_depth(store) != 0) {
    return preverified != 0 && X509_STORE_CTX_get_error(store) == X509_V_OK ? 1 : 0;
  }
  if (preverified == 0) {
    const cvTlsClient* client = cvTlsClient_FromStore(store);
    if (client == nullptr) return 0;
    const int error = X509_STORE_CTX_get_error(store);
    // A self-signed leaf is accepted here directly, and this call returns without the fingerprint
    // check below.
    if (client->selfSignedOk && error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) return 1;
    logMsg(kError, kOrigin, "Certificate rejected. Code: %d, Reason = %s", error, X509_verify_cert_error_string(error));
    return 0;
  }
  const EVP_MD* sha256 = EVP_get_digestbyname("sha256");
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest is taken of the current certificate, which at depth 0 is the leaf; any failure to
  // compute it rejects the certificate.
  if (sha256 == nullptr || leaf == nullptr || X509_digest(leaf, sha256, digest, &length) != 1) return 0;
  if (FingerprintManager::getInstance().isAllowedDigest(digest, length)) return 1;
  logMsg(kWarn, kOrigin, "Connection rejected due to server fingerprint mismatch");
  return 0;
}

void UnencryptedClientStream::doopen() {
  createConnection("UnencryptedClientStream::doopen");
  std::lock_guard guard(lock());
  cvTlsClient* client = connection();
  if (client == nullptr) throw StreamError("Error Initializing Socket");
  setStatus(Status::connecting);
  // There is no already-connected check here, and any non-zero result of the connect throws.
  if (const int rc = cvTlsClient_ConnectSession(client); rc != 0) {
    logMsg(kError, "UnencryptedClientStream::doopen", "Error opening socket.  Error: %d", rc);
    throw StreamError("Error opening non-TLS socket");
  }
  setStatus(Status::connected);
}

}  // namespace qrl
