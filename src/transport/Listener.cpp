/*
 * Opens listening TCP sockets and waits on them together with an eventfd, so that another thread
 * can end a wait for a connection. waitForConnection() polls the eventfd and every bound socket
 * and gives the ready one, which a server stream then accepts from. interrupt() only adds to the
 * eventfd counter.
 */
#include "transport/Listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "transport/Deadline.h"

namespace qrl {
namespace {

// A listening socket on `address`, or -errno.
int listenOn(const addrinfo& address) {
  const int handle =
      ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (handle < 0) return -errno;
  const int on = 1;
  ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(handle, address.ai_addr, address.ai_addrlen) != 0 || ::listen(handle, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(handle);
    return -error;
  }
  return handle;
}

}  // namespace

Listener::Listener() : wakeHandle_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Listener::~Listener() {
  closeAll();
  if (wakeHandle_ >= 0) ::close(wakeHandle_);
}

int Listener::bind(const std::string& host, std::uint16_t port, int* family) {
  addrinfo hints{};
  hints.ai_family = host == "0.0.0.0" ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host == "0.0.0.0" ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &list);
  // getaddrinfo codes are returned negative whatever their sign, which keeps them apart from the
  // positive errno values.
  if (rc != 0) return rc < 0 ? rc : -rc;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(list, &::freeaddrinfo);
  // Stays EADDRNOTAVAIL only when resolution produced no address at all; otherwise it holds the
  // errno of the last address that failed.
  int error = EADDRNOTAVAIL;
  for (const addrinfo* address = list; address != nullptr; address = address->ai_next) {
    const int handle = listenOn(*address);
    if (handle >= 0) {
      sockets_.push_back(handle);
      if (family != nullptr) *family = address->ai_family;
      return 0;
    }
    error = -handle;
  }
  return error;
}

int Listener::waitForConnection(int timeoutMs) {
  if (sockets_.empty()) return -1;
  // The eventfd goes first, so a pending interrupt wins over any ready listening socket.
  std::vector<pollfd> entries{{wakeHandle_, POLLIN, 0}};
  for (int handle : sockets_) entries.push_back({handle, POLLIN, 0});
  const Deadline deadline(timeoutMs);
  for (;;) {
    const int rc = ::poll(entries.data(), entries.size(), deadline.remainingMs());
    if (rc > 0) break;
    // A signal restarts poll with only the time left on the deadline, so interruptions never
    // lengthen the wait.
    if (rc == 0 || errno != EINTR) return -1;
  }
  if (entries.front().revents & POLLIN) {
    eventfd_t ignored;
    ::eventfd_read(wakeHandle_, &ignored);
    return -1;
  }
  for (const pollfd& entry : entries) {
    if (entry.revents & POLLIN) return entry.fd;
  }
  return -1;
}

void Listener::interrupt() {
  ::eventfd_write(wakeHandle_, 1);
}

std::uint16_t Listener::port() const {
  if (sockets_.empty()) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(sockets_.front(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

void Listener::closeAll() {
  for (int handle : sockets_) ::close(handle);
  sockets_.clear();
}

}  // namespace qrl
