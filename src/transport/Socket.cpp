/*
 * Implements the cvSocket functions: resolving a host into a list of addresses, non-blocking
 * connects bounded by one shared deadline, adopting accepted handles, and reads, writes and waits
 * built on poll(). Each wait goes through a Deadline, so retries after EINTR or EAGAIN use only
 * the time left. Reads of adopted blocking sockets instead set SO_RCVTIMEO to the remaining time
 * and let recv() wait, and setReceiveTimeout caches that value to avoid repeated setsockopt calls.
 */
#include "transport/Socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "logging/SdkLogger.h"
#include "transport/Deadline.h"
#include "transport/SdkLevels.h"

namespace qrl {
namespace {

void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // SIGPIPE is ignored only while it still has its default action, so a handler the program
    // installed stays in place.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

void closeHandle(int& handle) {
  if (handle >= 0) ::close(handle);
  handle = -1;
}

// Closing a socket with unread input resets the connection, which can destroy
// data the peer has not read yet (a TLS peer's session tickets are a common
// such input). Reads away what has arrived, up to a limit.
void discardUnreadInput(int handle) {
  char sink[4096];
  // At most 16 reads of 4096 bytes (64 KiB) are made, without waiting; input that arrives later is
  // not drained.
  for (int reads = 0; reads < 16 && ::recv(handle, sink, sizeof sink, MSG_DONTWAIT) > 0; ++reads) {
  }
}

// One non-blocking connect attempt, waiting at most `timeoutMs`. 0 or errno.
int connectTo(int handle, const cvSocketAddress& target, int timeoutMs) {
  if (::connect(handle, reinterpret_cast<const sockaddr*>(&target.address), target.length) == 0) return 0;
  // EINPROGRESS is the normal answer of a non-blocking connect; any other errno is final for this
  // address.
  if (errno != EINPROGRESS) return errno;
  if (!cvSocket_WaitHandle(handle, POLLOUT, timeoutMs)) return ETIMEDOUT;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  // Writability only says that the attempt ended; SO_ERROR tells whether it succeeded (0) or why
  // it failed.
  return error;
}

const char* textOrNull(const std::string& text) {
  return text.empty() ? "NULL" : text.c_str();
}

}  // namespace

cvSocket::~cvSocket() {
  closeHandle(handle);
}

std::unique_ptr<cvSocket> cvSocket_Create(std::string_view host, std::uint16_t port) {
  ignoreBrokenPipes();
  auto socket = std::make_unique<cvSocket>();
  socket->host = host;
  socket->port = port;
  if (!host.empty() && port != 0) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(socket->host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
      sdkLog(kSdkWarn, "cvSocket_Create: getaddrinfo() failed: [%s]",
             rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
      return nullptr;
    }
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
      // An address longer than sockaddr_storage would overflow the copy below, so it is skipped.
      if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
      cvSocketAddress address;
      address.family = entry->ai_family;
      address.type = entry->ai_socktype;
      address.protocol = entry->ai_protocol;
      std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
      address.length = entry->ai_addrlen;
      socket->addresses.push_back(address);
    }
    ::freeaddrinfo(list);
  }
  sdkLog(kSdkTrace, "cvSocket_Create: creating socket: %d, socket info - host: %s, port: %d, state: %d ",
         socket->handle, textOrNull(socket->host), socket->port, socket->state);
  return socket;
}

int cvSocket_Connect(cvSocket* socket) {
  if (socket == nullptr) return -1;
  sdkLog(kSdkTrace, "cvSocket_Connect: connecting socket: %d, socket info - host: %s, port: %d, state: %d ",
         socket->handle, textOrNull(socket->host), socket->port, socket->state);
  closeHandle(socket->handle);
  socket->state = 0;
  socket->peerClosed = false;
  const Deadline deadline(socket->timeoutMs);
  // Stays -1 only when there is no address to try, as for a socket made with an empty host.
  int error = -1;
  // The address that worked last time first, then the others in resolution order.
  for (std::size_t tried = 0; tried < socket->addresses.size(); ++tried) {
    // Rotation starts at the last working address: with three addresses and chosen 2, the order is
    // 2, 0, 1.
    const std::size_t index = (socket->chosen + tried) % socket->addresses.size();
    const cvSocketAddress& target = socket->addresses[index];
    socket->handle = ::socket(target.family, target.type | SOCK_NONBLOCK | SOCK_CLOEXEC, target.protocol);
    if (socket->handle < 0) {
      error = errno;
      continue;
    }
    // Each attempt gets only what is left of the overall deadline, so a slow first address eats
    // into the time of later ones.
    error = connectTo(socket->handle, target, deadline.remainingMs());
    if (error == 0) {
      socket->chosen = index;
      socket->state = 1;
      cvSocket_SetNoDelay(socket->handle);
      return 0;
    }
    closeHandle(socket->handle);
    if (deadline.expired()) break;
  }
  return error;
}

void cvSocket_Adopt(cvSocket* socket, int handle) {
  closeHandle(socket->handle);
  socket->handle = handle;
  socket->state = 1;
  socket->peerClosed = false;
  // Blocking reads follow the mode the handle was accepted in: accept without SOCK_NONBLOCK gives
  // blocking reads.
  socket->blockingReads = (::fcntl(handle, F_GETFL) & O_NONBLOCK) == 0;
  // Resetting the cached value makes the next read set SO_RCVTIMEO on this handle rather than rely
  // on the previous handle's value.
  socket->receiveTimeoutMs = -1;
}

int cvSocket_Close(cvSocket* socket) {
  if (socket == nullptr) {
    sdkLog(kSdkDebug, "cvSocket_Close: socket is already set to null");
    return -1;
  }
  sdkLog(kSdkTrace, "cvSocket_Close: closing socket: %d, socket info - host: %s, port: %d, state: %d ", socket->handle,
         textOrNull(socket->host), socket->port, socket->state);
  if (socket->handle >= 0) discardUnreadInput(socket->handle);
  closeHandle(socket->handle);
  socket->state = 0;
  return 0;
}

bool cvSocket_WaitHandle(int handle, short events, int timeoutMs) {
  if (handle < 0) return false;
  const Deadline deadline(timeoutMs);
  pollfd entry{handle, events, 0};
  for (;;) {
    const int rc = ::poll(&entry, 1, deadline.remainingMs());
    if (rc > 0) return true;
    // A signal restarts poll with the time left on the deadline; a time-out or any other error
    // gives false.
    if (rc == 0 || errno != EINTR) return false;
  }
}

bool cvSocket_Wait(cvSocket* socket, int timeoutMs) {
  return socket != nullptr && cvSocket_WaitHandle(socket->handle, POLLIN, timeoutMs);
}

// Makes a blocking recv() on `socket` wait at most `timeoutMs` (negative:
// without limit); false when the option cannot be set.
bool setReceiveTimeout(cvSocket* socket, int timeoutMs) {
  // Skips the setsockopt when the same value is already in force.
  if (socket->receiveTimeoutMs == timeoutMs) return true;
  timeval limit{};
  // A zero timeval means no limit for SO_RCVTIMEO, which is what a negative time-out gets; 2500 ms
  // becomes 2 s and 500000 µs.
  if (timeoutMs > 0) {
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
  }
  if (::setsockopt(socket->handle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
  socket->receiveTimeoutMs = timeoutMs;
  return true;
}

long cvSocket_Read(cvSocket* socket, void* buffer, std::size_t length, int timeoutMs) {
  if (socket == nullptr || socket->handle < 0) return -1;
  if (length == 0) return 0;
  const Deadline deadline(timeoutMs);
  for (;;) {
    const int remainingMs = deadline.remainingMs();
    // recv() itself waits only on a blocking socket with time left and a receive time-out in
    // force; otherwise the read does not block and poll does the waiting.
    const bool waitInRecv = socket->blockingReads && remainingMs != 0 && setReceiveTimeout(socket, remainingMs);
    const ssize_t received = ::recv(socket->handle, buffer, length, waitInRecv ? 0 : MSG_DONTWAIT);
    if (received > 0) return received;
    if (received == 0) {
      socket->peerClosed = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (waitInRecv) continue;  // SO_RCVTIMEO ran out; the deadline decides
    // A poll that finds no input within the time left gives 0; with 0 ms left it looks only once.
    if (!cvSocket_WaitHandle(socket->handle, POLLIN, remainingMs)) return 0;
  }
}

long cvSocket_Write(cvSocket* socket, const void* buffer, std::size_t length, int timeoutMs) {
  if (socket == nullptr || socket->handle < 0) return -1;
  const char* bytes = static_cast<const char*>(buffer);
  std::size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE, and MSG_DONTWAIT keeps the
    // send itself from blocking.
    const ssize_t rc = ::send(socket->handle, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc >= 0) {
      sent += static_cast<std::size_t>(rc);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The time-out restarts for each stall rather than bounding the whole write; when it runs
      // out, the bytes sent so far are returned.
      if (!cvSocket_WaitHandle(socket->handle, POLLOUT, timeoutMs)) break;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<long>(sent);
}

void cvSocket_SetNoDelay(int handle) {
  const int on = 1;
  ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace qrl
