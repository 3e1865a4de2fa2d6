/*
 * Runs the HTTP(S) server on its own thread. initialize and the setters fill the shared
 * ServerContext and the TLS settings; execute then checks the TLS key pair, starts the readiness
 * loop, binds the first usable port in the range and runs the accept loop. Each accepted stream
 * becomes a client_thread sharing the context, given to the loop or else to the thread pool. stop
 * ends accepting, then waits within one deadline for the thread and then for the connections.
 */
#include "httpserver/HttpServer.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "httpserver/ClientThread.h"
#include "logging/Logger.h"

namespace qrl {
namespace {

// Messages of the server thread use the first origin, its failures to make
// a stream or to use a socket the second.
constexpr const char* kOrigin = "httpServer";
constexpr const char* kFailureOrigin = "httpserver";

bool isWildcardHost(const std::string& host) {
  // Only these exact spellings of the IPv4 and IPv6 wildcard set bindAll; any other text counts as
  // a specific host.
  return host == "0.0.0.0" || host == "::" || host == "::0000" || host == "::0";
}

}  // namespace

HttpServer::HttpServer() : context_(std::make_shared<ServerContext>()) {}

HttpServer::~HttpServer() {
  stop();
  join();
}

int HttpServer::initialize(std::uint32_t port, const std::string& host, std::uint16_t portRange,
                           std::uint16_t maxClients, bool csrfTokens, std::uint16_t rotationMinutes) {
  // Only the low 16 bits count: 73537 gives port 8001, while 65536 gives 0, which is refused with
  // -1.
  port_ = static_cast<std::uint16_t>(port & 0xFFFF);
  if (port_ == 0) return -1;
  portRange_ = portRange;
  maxClients_ = maxClients;
  context_->host = host;
  context_->bindAll = isWildcardHost(host);
  context_->csrfEnabled = csrfTokens;
  context_->csrfRotationMinutes = rotationMinutes;
  return 0;
}

bool HttpServer::isInitialized() const {
  // initialize accepts a maxClients of 0, yet such a server counts as uninitialized here and run()
  // refuses it.
  return port_ != 0 && maxClients_ != 0 && !context_->host.empty();
}

int HttpServer::enableSSL() {
  sslEnabled_ = true;
  context_->tls = true;
  return 0;
}

void HttpServer::setCertificateChain(const std::string& path) {
  tlsSettings_.certChainFile = path;
}

void HttpServer::setPrivateKey(const std::string& path, const std::string& passphrase) {
  tlsSettings_.keyFile = path;
  tlsSettings_.keyPassword = passphrase;
}

void HttpServer::setPassphraseSource(ConfigEngine* passphraseSource) {
  tlsSettings_.passphraseConfig = passphraseSource;
}

int HttpServer::addUser(const std::string& user, const std::string& password) {
  constexpr const char* kUserOrigin = "HttpServer::addUser";
  if (!context_->users) context_->users.emplace();
  if (user.empty() || password.empty()) {
    logMsg(kError, kUserOrigin, "Must supply both a username and password");
    return 4;
  }
  context_->users->set(user, password);
  logMsg(kDebug, kUserOrigin, "Added %s as a user", user.c_str());
  return 0;
}

void HttpServer::addHandler(const std::string& path, HttpHandler* handler) {
  context_->handlers.add(path, handler);
}

void HttpServer::addPublicPath(const std::string& segment) {
  context_->publicPaths.insert(segment);
}

void HttpServer::setRequestGuard(std::unique_ptr<RequestGuard> guard) {
  context_->guard = std::move(guard);
}

void HttpServer::setMaxBodySize(std::uint64_t bytes) {
  context_->maxBodySize = bytes;
}

void HttpServer::setClientTimeLimits(const ClientTimeLimits& limits) {
  context_->timeLimits = limits;
}

int HttpServer::run() {
  if (!isInitialized()) {
    logMsg(kWarn, "HttpServer::run", "Run called before HTTP Server was initialized");
    return -1;
  }
  return start() ? 0 : -1;
}

int HttpServer::stop(std::chrono::milliseconds wait) {
  if (!isStarted()) return 0;
  // signal() is what the accept loop's isSignaled() check polls; interrupting the listener keeps
  // that loop from waiting out kAcceptWait first.
  signal();
  listener_.interrupt();
  // One deadline spans both waits: time spent waiting for the server thread is taken from what
  // waitIdle gets for the connections.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  waitFinished(wait);
  // No connection arrives any more: those waiting for a request close now.
  if (loop_) loop_->stop();
  context_->waitIdle(deadline - std::chrono::steady_clock::now());
  context_->threads->stopIdle();
  return 0;
}

std::unique_ptr<ServerStream> HttpServer::newAcceptStream() {
  std::unique_ptr<ServerStream> stream;
  if (sslEnabled_) {
    auto tls = std::make_unique<TlsServerStream>();
    tls->setTlsSettings(tlsSettings_);
    stream = std::move(tls);
  } else {
    stream = std::make_unique<UnencryptedServerStream>();
  }
  stream->setTimeout(kClientTimeout);
  return stream;
}

bool HttpServer::tlsUsable() const {
  std::unique_ptr<cvTlsClient> probe;
  // A throwaway TLS client carries the settings so that the chain and key are loaded and checked
  // against each other before any port is bound.
  if (cvTlsClient_Create("", 0, true, probe) != 0) return false;
  tlsSettings_.configure(probe.get());
  return SSL_CTX_check_private_key(probe->ctx.get()) == 1;
}

void HttpServer::execute() {
  // With TLS on, a mismatched certificate and key end the thread before binding, so boundPort()
  // keeps reporting 0.
  if (sslEnabled_ && !tlsUsable()) {
    logMsg(kError, kFailureOrigin, "The certificate chain and private key cannot be used together");
    logMsg(kError, kFailureOrigin, "Error constructing initial client");
    return;
  }
  context_->threadList.resize(2 * static_cast<std::size_t>(maxClients_));
  loop_ = ConnectionLoop::create(std::max(1u, std::thread::hardware_concurrency()), context_->timeLimits,
                                 std::chrono::milliseconds(kClientTimeout));
  // Without a loop every connection gets a thread of its own.
  if (!loop_) logMsg(kWarn, kFailureOrigin, "Could not start the connection loop; connections get threads of their own");
  logMsg(kForce, kOrigin, "starting http server port=%d", port_);
  // Computed in 32 bits so port plus range cannot wrap: port 65530 with range 10 tries 65530 to
  // 65535 and stops at 0xFFFF.
  const std::uint32_t lastPort = std::uint32_t{port_} + portRange_;
  for (std::uint32_t port = port_; port <= lastPort && port <= 0xFFFF; ++port) {
    if (bindPort(static_cast<std::uint16_t>(port))) {
      acceptLoop();
      return;
    }
  }
  logMsg(kError, kOrigin, "unable to bind http server to any port from %d to %d.", port_, static_cast<int>(lastPort));
  boundPort_ = 0;
}

bool HttpServer::bindPort(std::uint16_t port) {
  const std::string& host = context_->host;
  int family = 0;
  int rc = listener_.bind(host, port, &family);
  if (rc == 0 && host == "localhost" && family == AF_INET6) rc = listener_.bind("127.0.0.1", port);
  if (rc == 0) {
    logMsg(kDebug, kOrigin, "http server bound to port=%d.", port);
    boundPort_ = listener_.port();
    context_->serverStartTime = currentDateTime();
    running_ = true;
    return true;
  }
  // rc carries an errno for socket failures and a negative getaddrinfo code for resolution
  // failures, hence gai_strerror for the latter.
  if (rc == EADDRINUSE) {
    logMsg(kError, kOrigin, "unable to bind http server to port=%d, trying next port.", port);
  } else if (rc < 0) {
    logMsg(kError, kFailureOrigin, "Exception resolving ip address: %s", gai_strerror(rc));
  } else {
    logMsg(kError, kFailureOrigin, "Server socket error: %s", std::strerror(rc));
  }
  listener_.closeAll();
  return false;
}

void HttpServer::acceptLoop() {
  std::unique_ptr<ServerStream> stream = newAcceptStream();
  while (!isSignaled()) {
    const int ready = listener_.waitForConnection(kAcceptWait);
    if (ready < 0) continue;
    try {
      acceptOne(ready, stream);
    } catch (const StreamError& error) {
      logMsg(kError, kFailureOrigin, "Server socket error: %s", error.what());
      stream = newAcceptStream();
      relax(std::chrono::milliseconds(100));  // a failing socket must not spin this loop
    }
  }
  stream.reset();
  listener_.closeAll();
  running_ = false;
}

void HttpServer::acceptOne(int listeningSocket, std::unique_ptr<ServerStream>& stream) {
  stream->setServerSocket(listeningSocket);
  stream->acceptConnection();
  // The connection is accepted before the count is checked, so it is taken and closed rather than
  // left queued; with maxClients 8, sixteen open connections turn away the seventeenth.
  if (context_->openConnections.load() >= 2 * static_cast<int>(maxClients_)) {
    // A flood of connections must not flood the log as well.
    if (const auto held = overLimit_.admit()) {
      // held is the number of refusals the throttle kept out of the log since its last admitted
      // message.
      if (*held > 0) logMsg(kWarn, kOrigin, "%llu more connections were aborted at the client limit", *held);
      logMsg(kWarn, kOrigin, "critical number of clients reached(%d * 2), aborting connection", maxClients_);
    }
    stream->close();
  } else {
    logMsg(kTrace, kOrigin, "Allocating new client: %u", context_->clientSerial.load());
    const std::string peer = stream->peerAddress();
    auto connection = std::make_unique<client_thread>(std::move(stream), context_);
    if (loop_) connection->begin();
    // A connection the loop cannot watch gets a thread of its own.
    const bool watched = loop_ && loop_->add(connection);
    // When there is no loop or the loop does not take the connection, it goes to the thread pool;
    // should that fail too, the failure is only logged.
    if (!watched && !context_->threads->run(std::move(connection))) {
      logMsg(kError, kFailureOrigin, "Could not start a thread for the connection from %s", peer.c_str());
    }
  }
  // Every path, refused or handed on, leaves the caller a fresh stream for the next accept.
  stream = newAcceptStream();
}

}  // namespace qrl
