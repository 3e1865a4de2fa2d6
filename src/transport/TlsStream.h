// TlsStream: the stream of every TCP connection of the program, client or
// server side, encrypted or not: a SocketStream whose raw reads, raw writes,
// open and close go through a connection object of the TLS layer
// (TlsClient.h), created on the first open and kept until the stream is
// deleted (a closed stream can be opened again).
//
// Client streams (this file) are built from a host and a port:
// TlsClientStream connects and runs the TLS handshake, verifying the
// server's certificate unless validation is switched off, then
// UnencryptedClientStream connects plainly. Server streams are in
// ServerStream.h.
//
// Certificate rules of TlsClientStream with validation on: the chain must
// verify against `caListFile` (or, without one, the system's certificate
// authorities) and the certificate must name the host. With self-signed
// certificates allowed, a self-signed leaf is accepted too and names are not
// checked: anyone can make a self-signed certificate for any name, so the
// check would protect nothing there. In every case the leaf's SHA-256
// fingerprint must pass the process's FingerprintManager. A rejected
// certificate raises "Invalid TLS Certificate".
//
// Open failures raise StreamError with these texts: "Error Initializing
// Socket", "Error initializing socket", "Invalid TLS Certificate", "Unknown
// socket error", "TLS Handshake Failed", "Error opening non-TLS socket".
//
// `timeout()` (default 30000 ms) bounds connecting, the handshake and every
// raw read and write. Proxies are not supported.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "transport/SocketStream.h"
#include "transport/TlsClient.h"
#include "transport/TlsSettings.h"

namespace qrl {

class TlsStream : public SocketStream {
 public:
  ~TlsStream() override;

  void setCaListFile(std::string file) { settings_.caListFile = std::move(file); }
  void setCertChainFile(std::string file) { settings_.certChainFile = std::move(file); }
  void setCertFile(std::string file) { settings_.certFile = std::move(file); }
  void setSecondCertFile(std::string extra, std::string file);
  void setKeyFile(std::string file, std::string password);
  void setValidate(bool on) { settings_.validate = on; }
  void setSelfSignedAllowed(bool on) { settings_.selfSignedAllowed = on; }
  void setTlsSettings(const TlsSettings& settings) { settings_ = settings; }
  const TlsSettings& tlsSettings() const { return settings_; }

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  bool isClient() const { return isClient_; }
  bool usesTls() const { return useTls_; }

  // Whether the connection is established (for TLS: the handshake completed).
  bool isConnected();
  // Sends `text` straight to the socket, past TLS and the output buffer.
  // Bytes sent, or -1 without a connection.
  long writeRaw(std::string_view text);

 protected:
  TlsStream(std::string host, std::uint16_t port, bool isClient, bool useTls);

  // Creates the connection object on the first call (logging "Error creating
  // cvTlsClient" with `origin` on failure), then applies the time-out, the
  // host-name rule and the settings.
  void createConnection(const char* origin);
  cvTlsClient* connection() { return tlsClient_.get(); }
  std::mutex& lock() { return lock_; }
  // Applies the settings to a TLS connection object (under lock()).
  virtual void configureConnection(cvTlsClient* client) { settings_.configure(client); }

  void doclose() override;
  long rawRead(char* buffer, std::size_t count, int timeoutMs) override;
  long rawWrite(const char* buffer, std::size_t count, int timeoutMs) override;
  bool inputEnded() override;
  bool waitForInput(int milliseconds) override;

 private:
  std::string host_;
  std::uint16_t port_;
  bool isClient_;
  bool useTls_;
  std::unique_ptr<cvTlsClient> tlsClient_;
  TlsSettings settings_;
  std::mutex lock_;
};

class TlsClientStream : public TlsStream {
 public:
  TlsClientStream(std::string host, std::uint16_t port) : TlsStream(std::move(host), port, true, true) {}

  // The certificate check of client handshakes (see the file comment).
  static int VerifyCallback(int preverified, X509_STORE_CTX* store);

 protected:
  void doopen() override;
};

class UnencryptedClientStream : public TlsStream {
 public:
  UnencryptedClientStream(std::string host, std::uint16_t port) : TlsStream(std::move(host), port, true, false) {}

 protected:
  void doopen() override;
};

}  // namespace qrl
