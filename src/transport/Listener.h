// Listener: the listening TCP sockets of a server, from which server streams
// (ServerStream.h) accept connections.
//
//   Listener listener;
//   if (listener.bind("localhost", 8001) != 0) ...
//   int ready = listener.waitForConnection(5000);
//   if (ready >= 0) { stream.setServerSocket(ready); stream.open(); }
//
// Sockets are non-blocking, close-on-exec and reuse the address. Used by one
// thread at a time, except interrupt(), which any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qrl {

class Listener {
 public:
  Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Binds `host` at `port` (0: a free port) and listens, adding one socket.
  // "0.0.0.0" binds every IPv4 interface; any other host is resolved and its
  // first address that binds is used. Returns 0, the errno of the failing
  // system call (> 0, EADDRINUSE when the port is taken), or the getaddrinfo
  // code (< 0; gai_strerror gives its text) when the host does not resolve.
  // `family`, when given, receives the bound address family.
  int bind(const std::string& host, std::uint16_t port, int* family = nullptr);
  // Waits at most `timeoutMs` for a connection on any socket; gives that
  // socket, or -1 when none arrived or the wait was interrupted.
  int waitForConnection(int timeoutMs);
  // Ends the current wait for a connection at once, or the next one when
  // no wait is in progress.
  void interrupt();
  // The port of the first socket (0 when none is bound).
  std::uint16_t port() const;
  bool empty() const { return sockets_.empty(); }
  const std::vector<int>& sockets() const { return sockets_; }
  void closeAll();

 private:
  std::vector<int> sockets_;
  int wakeHandle_;  // an eventfd that interrupt() makes readable
};

}  // namespace qrl
