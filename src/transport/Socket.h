// cvSocket: a TCP socket, the lowest layer of every connection.
//
// Procedural interface: a plain structure and functions that return 0 or one
// of the codes below, logging through sdkLog. Descriptors are close-on-exec
// and non-blocking; every wait is a poll() bounded by a time-out in
// milliseconds (negative: without limit, 0: look once), so no call blocks
// longer than the time-out it was given. One exception: an adopted
// connection in blocking mode (an accepted plain connection of the HTTP
// server) waits for a read inside recv() under SO_RCVTIMEO, which saves a
// system call and a timer per wait; its writes still never block.
//
// Proxy support (a CONNECT tunnel through an HTTP proxy) is left out: no caller
// in this program configures a proxy.
//
// The first socket of the process makes the process ignore SIGPIPE: a write to
// a connection that the peer has closed then fails with EPIPE instead of
// ending the process (OpenSSL's socket BIO writes with write(2)).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qrl {

// Result codes of the socket and TLS connection layer.
enum cvError : int {
  kCvMissingArgument = 101,
  kCvConnectFailed = 1001,  // socket connection or TLS handshake failed
  kCvCertificateRejected = 1002,
  kCvNoSession = 1003,
  kCvSocketCreateFailed = 1004,
  kCvContextCreateFailed = 1005,
  kCvReadFailed = 1007,  // TLS read failed or timed out; returned negated
  kCvFipsUnsupported = 1012,
  kCvLoadFailed = 1501,  // a CA list or certificate chain did not load
  kCvHostnameFailed = 1502,
};

// Connect and handshake time-out unless the owner sets another.
inline constexpr int kCvSocketTimeoutMs = 30000;

struct cvSocketAddress {
  int family = 0;
  int type = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

struct cvSocket {
  cvSocket() = default;
  cvSocket(const cvSocket&) = delete;
  cvSocket& operator=(const cvSocket&) = delete;
  ~cvSocket();

  int handle = -1;
  // Every address the host resolved to; cvSocket_Connect tries them in order
  // and `chosen` is the one it connected to.
  std::vector<cvSocketAddress> addresses;
  std::size_t chosen = 0;
  std::uint8_t state = 0;  // 0 closed, 1 open
  std::string host;
  std::uint16_t port = 0;
  int timeoutMs = kCvSocketTimeoutMs;  // bounds connecting
  bool peerClosed = false;             // the last read found the end of the input
  bool blockingReads = false;          // reads wait in recv() (see the file comment)
  int receiveTimeoutMs = -1;           // the SO_RCVTIMEO in force; -1: none
};

// Resolves `host` and `port` for TCP over any address family. An empty host or
// port 0 resolves nothing (a socket that will adopt an accepted connection).
// Gives nothing when the host cannot be resolved (logged at WARN).
std::unique_ptr<cvSocket> cvSocket_Create(std::string_view host, std::uint16_t port);
// Connects to the first resolved address that accepts, within the socket's
// time-out overall. 0, or the system error of the last attempt (-1 if none).
int cvSocket_Connect(cvSocket* socket);
// Takes over `handle` (an accepted connection), closing the previous one.
// A handle in blocking mode gets blocking reads.
void cvSocket_Adopt(cvSocket* socket, int handle);
// 0, or -1 for a missing socket.
int cvSocket_Close(cvSocket* socket);

// Waits until the descriptor is ready for `events` (POLLIN, POLLOUT); true
// when ready (an error or hang-up counts as ready: the next call reports it).
bool cvSocket_WaitHandle(int handle, short events, int timeoutMs);
// True when data (or the end of the input) can be read within the time-out.
bool cvSocket_Wait(cvSocket* socket, int timeoutMs);
// Bytes read; 0 when nothing arrived in time or the peer closed (then
// `peerClosed` is set); negative on failure.
long cvSocket_Read(cvSocket* socket, void* buffer, std::size_t length, int timeoutMs);
// Sends all `length` bytes, waiting at most `timeoutMs` each time the peer
// stops taking data. Bytes sent (fewer when the time ran out), -1 on failure.
long cvSocket_Write(cvSocket* socket, const void* buffer, std::size_t length, int timeoutMs);

// Switches Nagle's algorithm off so that small writes leave at once.
void cvSocket_SetNoDelay(int handle);

}  // namespace qrl
