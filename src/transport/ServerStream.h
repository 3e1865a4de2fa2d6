// Server streams: the TlsStreams of connections accepted by a server.
//
// A server stream is built empty and handed the listening socket
// (setServerSocket) that has a connection waiting (Listener.h). open()
// accepts it; TlsServerStream then runs the TLS handshake with its settings'
// certificate chain and key, UnencryptedServerStream goes straight on.
//
// The two steps are also offered separately so that an accepting thread can
// take the connection at once and leave the handshake, which waits for the
// peer, to the connection's own thread: acceptConnection(), then
// handshake(limit). A failed handshake leaves the accepted socket open, so
// that writeRaw() can still answer a client that spoke plain text, until
// close().
//
// TLS server streams with the same settings share one OpenSSL context while
// the certificate and key files stay unchanged; settings that fail to load are
// loaded (and logged) again for every connection.
//
// Open failures raise StreamError: "Error Initializing Socket", "Socket spun
// off from server but no server socket found", "Couldn't create socket",
// "Address family not supported" (code 102), "SSL Session Allocation
// failedd", "SSL Handshake Failed". `timeout()` bounds the wait for the
// connection and the handshake of open().
#pragma once

#include <cstdint>
#include <string>

#include "transport/TlsStream.h"

namespace qrl {

class ServerStream : public TlsStream {
 public:
  void setServerSocket(int listeningSocket) { serverSocket_ = listeningSocket; }
  // Accepts the waiting connection, creating the connection object first.
  void acceptConnection() {
    openStep([this] { accept(); });
  }
  const std::string& peerAddress() const { return peerAddress_; }
  std::uint16_t peerPort() const { return peerPort_; }
  // The accepted socket, for readiness waits only (-1 before accepting); it
  // is closed with the stream.
  int socketHandle() const { return socketHandle_; }

 protected:
  explicit ServerStream(bool useTls) : TlsStream("", 0, false, useTls) {}
  void accept();

 private:
  int serverSocket_ = -1;
  int socketHandle_ = -1;
  std::string peerAddress_;
  std::uint16_t peerPort_ = 0;
};

class TlsServerStream : public ServerStream {
 public:
  TlsServerStream() : ServerStream(true) {}
  // Runs the server handshake on the accepted connection; it must complete
  // within `timeoutMs`.
  void handshake(int timeoutMs) {
    openStep([this, timeoutMs] { runHandshake(timeoutMs); });
  }
  // Runs what it can of the handshake without waiting: true once it has
  // completed, false while it waits for the peer. Fails as handshake() does.
  bool continueHandshake() {
    bool completed = false;
    openStep([this, &completed] { completed = stepHandshake(); });
    return completed;
  }

 protected:
  void doopen() override;
  // Shares the context of earlier connections with the same settings and
  // unchanged files (loading a chain and decrypting a key take milliseconds).
  void configureConnection(cvTlsClient* client) override;

 private:
  static constexpr const char* kHandshakeOrigin = "TlsServerStream::doopen";
  // The connection object with its server session, made on the first call.
  cvTlsClient* startSession();
  void runHandshake(int timeoutMs);
  bool stepHandshake();

  bool sessionStarted_ = false;
};

class UnencryptedServerStream : public ServerStream {
 public:
  UnencryptedServerStream() : ServerStream(false) {}

 protected:
  void doopen() override;
};

}  // namespace qrl
