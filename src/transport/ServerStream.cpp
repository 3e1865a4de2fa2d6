#include "transport/ServerStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "logging/Logger.h"

namespace qrl {
namespace {

constexpr const char* kAcceptOrigin = "TlsServerStream:: doopen";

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
  if (cvSocket_WaitHandle(serverSocket_, POLLIN, timeout())) {
    handle = ::accept4(serverSocket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  }
  if (handle < 0) throw StreamError("Couldn't create socket");
  cvTlsClient_Adopt(client, handle);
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
    throw StreamError("Address family not supported", StreamError::kAddressFamily);
  }
  peerAddress_ = text;
}

void TlsServerStream::runHandshake() {
  std::lock_guard guard(lock());
  constexpr const char* kOrigin = "TlsServerStream::doopen";
  cvTlsClient* client = connection();
  if (client == nullptr) throw StreamError("Error Initializing Socket");
  logMsg(kTrace, kOrigin, "Opening new SSL SERVER STREAM");
  if (cvTlsServer_Create(client) != 0) {
    logMsg(kError, kOrigin, "Error allocating SSL session for Server Stream");
    throw StreamError("SSL Session Allocation failedd");
  }
  if (const int rc = cvTlsServer_Accept(client); rc != 0) {
    logMsg(kError, kOrigin, "ssl_read returned an error: %d", rc);
    throw StreamError("SSL Handshake Failed");
  }
  logMsg(kTrace, kOrigin, "Server handshake complete.");
  setStatus(Status::connected);
}

void TlsServerStream::doopen() {
  accept();
  runHandshake();
}

void UnencryptedServerStream::doopen() {
  accept();
  logMsg(kTrace, "TlsStream:: doopen", "Non-SSL server socket opened");
}

}  // namespace qrl
