// client_thread: one accepted connection and its work, which is at the same
// time the connection's request record.
//
// The accept thread builds it for an accepted stream and hands it either to
// the server's connection threads (ConnectionThreads.h), where run()
// completes the TLS handshake (a client that does not speak TLS gets the
// fixed "403 SSL Required" answer), answers requests while the connection
// stays open and a new request arrives within the stream's time-out, and
// closes the connection; or to the server's readiness loop
// (ConnectionLoop.h), which calls begin() once and then receive() and
// serveBuffered() as input arrives, waiting for none itself.
//
// Each connection takes the next client serial number as its id. It counts
// in the server's active clients from construction to destruction; it is
// listed in the server's thread list from begin(), and counts against the
// client limit from construction, both until its connection closes.
#pragma once

#include <memory>

#include "httpserver/RequestRecord.h"
#include "httpserver/ServerContext.h"
#include "transport/ServerStream.h"

namespace qrl {

namespace detail {
// Holds the connection ahead of the request record that reads from it.
struct ClientConnection {
  std::unique_ptr<ServerStream> stream;
  std::shared_ptr<ServerContext> context;
};
}  // namespace detail

class client_thread : private detail::ClientConnection, public request_rec {
 public:
  static constexpr const char* kSslRequired = "HTTP/1.1 403 SSL Required\r\ncontent-length: 0\r\n\r\n";

  // `stream` holds an accepted connection.
  client_thread(std::unique_ptr<ServerStream> stream, std::shared_ptr<ServerContext> context);
  ~client_thread() override;

  // Serves the connection to its end on the calling thread.
  void run();

  // --- Served by a readiness loop ---
  enum class Input { waiting, ready, ended };
  // Takes the id and joins the server's thread list.
  void begin();
  // Input may have arrived; `hungUp` when the peer has closed its side.
  void markReadable(bool hungUp = false) {
    drained_ = false;
    hungUp_ = hungUp_ || hungUp;
  }
  // Runs the TLS handshake as far as it can, then reads what has arrived,
  // without waiting. ready: a request head (or input the parser must
  // refuse) is buffered; waiting: more must come; ended: the connection
  // ended or failed with no request begun.
  Input receive();
  // Answers every request whose head is buffered (a body may still be
  // waited for). False when the connection has closed.
  bool serveBuffered();
  bool hasBufferedInput() const { return stream->available() > 0; }
  // Too late: a handshake is refused as a failed one; a head that has
  // begun is answered as an aborted request. Then the connection closes.
  void expire();
  // Whether the TLS handshake has completed (always, without TLS).
  bool secured() const { return secured_; }
  // The accepted socket, for readiness waits.
  int socketHandle() const { return stream->socketHandle(); }

 private:
  bool completeHandshake();
  void closeConnection() override;
  // Answers a client whose handshake failed (one that spoke plain text) and closes.
  void refuseHandshake(const StreamError& error);
  // Leaves the server's thread list and the client limit's count (once).
  void leaveLimit();

  TlsServerStream* tls_;  // the stream, when it speaks TLS
  bool secured_;
  bool counted_ = true;
  bool listed_ = false;
  bool drained_ = false;  // the last read took all the socket had
  bool hungUp_ = false;   // the peer has closed its side
};

}  // namespace qrl
