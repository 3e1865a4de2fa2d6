// HttpServer: the embedded HTTP(S) server.
//
//   HttpServer server;
//   server.initialize(8001, "localhost", 0, 8, true, 10);
//   server.addHandler("/", &handler);             // before run()
//   server.run();  ...  server.stop();
//
// The server thread binds the first free port of port .. port + portRange
// on the host ("0.0.0.0": every interface; "localhost" resolving to IPv6:
// 127.0.0.1 as well), then accepts connections (ClientThread.h) and hands
// them to its readiness loop (ConnectionLoop.h; should that fail to start,
// to a thread each, ConnectionThreads.h), where their requests are answered
// (RequestRecord.h). At most 2 x maxClients
// connections live at once; a connection beyond that is closed without a
// byte. Kept-alive connections end after kClientTimeout ms without a request;
// connections that are slow to send what they owe end at their time limits
// (setClientTimeLimits).
//
// Everything is configured before run() and only read afterwards. stop()
// ends the accept loop at once and waits a while (60 s by default) for the
// connections to end; kept-alive connections end by themselves within
// kClientTimeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "config/ConfigEngine.h"
#include "httpserver/ConnectionLoop.h"
#include "httpserver/HttpHandler.h"
#include "httpserver/RequestGuard.h"
#include "httpserver/ServerContext.h"
#include "logging/LogThrottle.h"
#include "platform/Thread.h"
#include "transport/Listener.h"
#include "transport/ServerStream.h"
#include "transport/TlsSettings.h"

namespace qrl {

class HttpServer : public Thread {
 public:
  static constexpr int kClientTimeout = 20000;
  static constexpr int kAcceptWait = 5000;
  static constexpr int kStopWait = 60000;

  HttpServer();
  ~HttpServer() override;

  // Port from the low 16 bits of `port`. -1 when they are 0, else 0. With
  // `csrfTokens` the authentication layer issues CSRF tokens that rotate
  // every `rotationMinutes`.
  int initialize(std::uint32_t port, const std::string& host, std::uint16_t portRange, std::uint16_t maxClients,
                 bool csrfTokens, std::uint16_t rotationMinutes);
  bool isInitialized() const;

  // Serve TLS only. 0.
  int enableSSL();
  void setCertificateChain(const std::string& path);
  // The key's passphrase is read, when the key is loaded, as the
  // configuration item "script_resource_passphrase" of `passphraseSource`.
  void setPrivateKey(const std::string& path, const std::string& passphrase);
  void setPassphraseSource(ConfigEngine* passphraseSource);

  // Adds a user (authentication is on once there is one). 0, or 4 when a
  // value is empty.
  int addUser(const std::string& user, const std::string& password);
  // Registers `handler` (not owned) for `path`; a later registration of a
  // path replaces an earlier one.
  void addHandler(const std::string& path, HttpHandler* handler);
  void setRequestGuard(std::unique_ptr<RequestGuard> guard);
  // Requests for "/" + `segment` need no login.
  void addPublicPath(const std::string& segment);
  // Requests announcing a longer body are refused with 413.
  void setMaxBodySize(std::uint64_t bytes);
  // Slow or silent connections are closed at these limits (ServerContext.h).
  void setClientTimeLimits(const ClientTimeLimits& limits);

  // Starts the server thread: 0, or -1 when not initialized.
  int run();
  // Ends the accept loop and waits up to `wait` for the connections to end
  // (it may be called again to wait more). 0.
  int stop(std::chrono::milliseconds wait = std::chrono::milliseconds(kStopWait));
  // Connections not yet ended.
  int openConnections() const { return context_->activeClients.load(); }

  // The bound port (0 before binding and after a failed bind).
  std::uint16_t boundPort() const { return boundPort_.load(); }
  bool isRunning() const { return running_.load(); }
  bool sslEnabled() const { return sslEnabled_; }
  const ServerContext& context() const { return *context_; }

 protected:
  void execute() override;

 private:
  bool bindPort(std::uint16_t port);
  void acceptLoop();
  std::unique_ptr<ServerStream> newAcceptStream();
  // Whether the certificate chain and the private key load and match.
  bool tlsUsable() const;
  void acceptOne(int listeningSocket, std::unique_ptr<ServerStream>& stream);

  std::atomic<std::uint16_t> boundPort_{0};
  std::uint16_t maxClients_ = 0;
  std::uint16_t port_ = 0;
  std::uint16_t portRange_ = 0;
  std::atomic<bool> running_{false};
  bool sslEnabled_ = false;
  TlsSettings tlsSettings_;
  std::shared_ptr<ServerContext> context_;
  std::shared_ptr<ConnectionLoop> loop_;  // made when the server thread starts
  Listener listener_;
  LogThrottle overLimit_;
};

}  // namespace qrl
