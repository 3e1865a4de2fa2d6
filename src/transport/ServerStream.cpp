/*
 * Accepts a connection from a listening socket into a stream's connection object and, for TLS,
 * runs the server handshake on it. accept() takes the socket and records the peer. startSession()
 * creates the server session once per stream, and runHandshake() or stepHandshake() drive it to
 * completion, either blocking or step by step. ServerContextCache keeps one shared OpenSSL context
 * keyed by the settings' file identities, so configureConnection() reuses it instead of loading
 * certificates again. startSession() stores a context only after session creation has succeeded.
 */
#include "transport/ServerStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "logging/Logger.h"

namespace qrl {
namespace {

constexpr const char* kAcceptOrigin = "TlsServerStream:: doopen";

// The context made for the last server settings that produced a working
// session, with the names and versions of the files it was loaded from.
class ServerContextCache {
 public:
  static ServerContextCache& get() {
    static ServerContextCache instance;
    return instance;
  }
  // Gives `client` the cached context for `settings`; false when there is none.
  bool attach(cvTlsClient* client, const TlsSettings& settings) {
    const std::string key = keyOf(settings);
    std::lock_guard guard(lock_);
    // A miss, either nothing cached or a key built from other files, another passphrase or other
    // file versions, leaves the caller to load its own context.
    if (!context_ || key != key_) return false;
    cvTlsClient_ShareContext(client, context_.get());
    return true;
  }
  // Keeps `client`'s context, which `settings` configured successfully.
  void remember(cvTlsClient* client, const TlsSettings& settings) {
    std::string key = keyOf(settings);
    std::lock_guard guard(lock_);
    // Nothing is kept when the client already uses the cached context (it came from attach) or its
    // reference count cannot be raised; otherwise context_ takes over the raised reference.
    if (context_.get() == client->ctx.get() || SSL_CTX_up_ref(client->ctx.get()) != 1) return;
    context_.reset(client->ctx.get());
    key_ = std::move(key);
  }

 private:
  // The files with their versions, and a digest of the key's passphrase.
  static std::string keyOf(const TlsSettings& settings) {
    std::string key;
    if (!settings.keyFile.empty()) {
      std::string passphrase = settings.keyPassphrase();
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), digest);
      // The passphrase copy is wiped right after hashing, so the key holds only its digest.
      OPENSSL_cleanse(passphrase.data(), passphrase.size());
      key.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    for (const std::string* file : {&settings.caListFile, &settings.certChainFile, &settings.certFile,
                                    &settings.keyFile, &settings.secondCertFile}) {
      key += *file;
      struct stat info {};
      // Inode, size and modification time give a replaced or rewritten file a different key,
      // forcing a fresh load; a file that cannot be stat'ed contributes its name only.
      if (!file->empty() && ::stat(file->c_str(), &info) == 0) {
        key += '|' + std::to_string(info.st_ino) + '|' + std::to_string(info.st_size) + '|' +
               std::to_string(info.st_mtim.tv_sec) + '.' + std::to_string(info.st_mtim.tv_nsec);
      }
      key += '\n';
    }
    return key;
  }

  std::mutex lock_;
  std::string key_;
  std::unique_ptr<SSL_CTX, SslContextDeleter> context_;
};

}  // namespace

void ServerStream::accept() {
  createConnection(kAcceptOrigin);
  std::lock_guard guard(lock());
  cvTlsClient* client = connection();
  if (client == nullptr) throw StreamError("Error Initializing Socket");
  if (serverSocket_ < 0) throw StreamError("Socket spun off from server but no server socket found");
  setStatus(Status::connecting);
  sockaddr_storage peer{};  // 128 bytes
  socklen_t length = sizeof peer;
  int handle = -1;
  // Plain connections are accepted in blocking mode: their reads wait in
  // recv() (Socket.h). TLS connections stay non-blocking for OpenSSL.
  // A server calls this once a connection waits, so the wait comes second.
  const int flags = SOCK_CLOEXEC | (usesTls() ? SOCK_NONBLOCK : 0);
  handle = ::accept4(serverSocket_, reinterpret_cast<sockaddr*>(&peer), &length, flags);
  // The first accept4 does not wait. Only when no connection is queued yet does the code poll the
  // listening socket for up to timeout() and try once more, after resetting length, which the
  // first call may have changed.
  if (handle < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
      cvSocket_WaitHandle(serverSocket_, POLLIN, timeout())) {
    length = sizeof peer;
    handle = ::accept4(serverSocket_, reinterpret_cast<sockaddr*>(&peer), &length, flags);
  }
  if (handle < 0) throw StreamError("Couldn't create socket");
  cvTlsClient_Adopt(client, handle);
  socketHandle_ = handle;
  setStatus(Status::connected);

  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    peerPort_ = ntohs(address->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* address = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
    peerPort_ = ntohs(address->sin6_port);
  } else {
    // Only IPv4 and IPv6 peers get an address text; any other family fails the open after the
    // socket has already been adopted.
    throw StreamError("Address family not supported", StreamError::kAddressFamily);
  }
  peerAddress_ = text;
}

cvTlsClient* TlsServerStream::startSession() {
  cvTlsClient* client = connection();
  if (client == nullptr) throw StreamError("Error Initializing Socket");
  // Later calls, such as repeated stepHandshake() rounds, reuse the session already created.
  if (sessionStarted_) return client;
  logMsg(kTrace, kHandshakeOrigin, "Opening new SSL SERVER STREAM");
  if (cvTlsServer_Create(client) != 0) {
    logMsg(kError, kHandshakeOrigin, "Error allocating SSL session for Server Stream");
    throw StreamError("SSL Session Allocation failedd");
  }
  // Reached only after the session was created, so settings that fail to load are never cached.
  ServerContextCache::get().remember(client, tlsSettings());
  sessionStarted_ = true;
  return client;
}

void TlsServerStream::runHandshake(int timeoutMs) {
  std::lock_guard guard(lock());
  cvTlsClient* client = startSession();
  client->socket->timeoutMs = timeoutMs;  // bounds the connection layer's handshake
  if (const int rc = cvTlsServer_Accept(client); rc != 0) {
    logMsg(kError, kHandshakeOrigin, "ssl_read returned an error: %d", rc);
    throw StreamError("SSL Handshake Failed");
  }
  logMsg(kTrace, kHandshakeOrigin, "Server handshake complete.");
  setStatus(Status::connected);
}

bool TlsServerStream::stepHandshake() {
  std::lock_guard guard(lock());
  // A negative result is a failure, 0 means the handshake still waits for the peer, and a positive
  // one means it finished.
  const int rc = cvTlsServer_AcceptStep(startSession());
  if (rc < 0) {
    logMsg(kError, kHandshakeOrigin, "ssl_read returned an error: %d", rc);
    throw StreamError("SSL Handshake Failed");
  }
  if (rc == 0) return false;
  logMsg(kTrace, kHandshakeOrigin, "Server handshake complete.");
  setStatus(Status::connected);
  return true;
}

void TlsServerStream::configureConnection(cvTlsClient* client) {
  if (!ServerContextCache::get().attach(client, tlsSettings())) TlsStream::configureConnection(client);
}

void TlsServerStream::doopen() {
  accept();
  runHandshake(timeout());
}

void UnencryptedServerStream::doopen() {
  accept();
  logMsg(kTrace, "TlsStream:: doopen", "Non-SSL server socket opened");
}

}  // namespace qrl
