// client_thread: one accepted connection and its work, which is at the same
// time the connection's request record.
//
// The accept thread builds it for an accepted stream and hands it to the
// server's connection threads (ConnectionThreads.h), where run() completes
// the TLS handshake (a client that does not speak TLS gets the fixed "403
// SSL Required" answer), answers requests while the connection stays open
// and a new request arrives within the stream's time-out, and closes the
// connection. Each connection takes the next client serial number as its
// id. It counts in the server's active clients from construction to
// destruction; it is listed in the server's thread list while it runs, and
// counts against the client limit from construction, both until its
// connection closes.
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

  // Serves the connection to its end.
  void run();

 private:
  bool completeHandshake();
  void closeConnection() override;
  // Leaves the server's thread list and the client limit's count (once).
  void leaveLimit();

  bool counted_ = true;
  bool listed_ = false;
};

}  // namespace qrl
