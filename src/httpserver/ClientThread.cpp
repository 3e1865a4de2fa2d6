/*
 * Runs one client connection either blocking on its own thread through run(), or step by step from
 * a readiness loop through begin(), receive(), serveBuffered() and expire(). Both paths share the
 * handshake state and end in closeConnection(), which, like the destructor, leaves the thread list
 * and the client limit only once, guarded by the listed_ and counted_ flags.
 */
#include "httpserver/ClientThread.h"

#include "logging/Logger.h"

namespace qrl {

// ClientConnection is the first base, so stream and context are set before request_rec is built
// from *stream. A plain stream makes tls_ null and secured_ true, so no handshake runs.
client_thread::client_thread(std::unique_ptr<ServerStream> accepted, std::shared_ptr<ServerContext> shared)
    : detail::ClientConnection{std::move(accepted), std::move(shared)},
      request_rec(*stream, stream->peerAddress(), *context),
      tls_(dynamic_cast<TlsServerStream*>(stream.get())),
      secured_(tls_ == nullptr) {
  context->clientStarted();
}

client_thread::~client_thread() {
  leaveLimit();
  context->clientEnded();
}

void client_thread::leaveLimit() {
  if (listed_) {
    listed_ = false;
    context->threadList.remove(this);
  }
  if (!counted_) return;
  counted_ = false;
  context->connectionClosed();
}

void client_thread::closeConnection() {
  leaveLimit();
  stream->close();
}

void client_thread::begin() {
  // fetch_add returns the previous value, so the id is one past it.
  clientId = static_cast<int>(context->clientSerial.fetch_add(1) + 1);
  logMsg(kTrace, "client_thread::execute", "Starting request handler thread %d. Client timeout interval: %d milliseconds.",
         clientId, stream->timeout());
  context->threadList.add(this);
  listed_ = true;
}

void client_thread::run() {
  if (!listed_) begin();
  if (completeHandshake()) {
    // answer() waits up to the stream's time-out for the next request and
    // ends the connection when none comes.
    while (answer()) reset();
  }
  closeConnection();
}

client_thread::Input client_thread::receive() {
  if (!stream->isOpen()) return Input::ended;
  // Each call moves the handshake on without blocking; until it completes, waiting is returned.
  if (!secured_) {
    try {
      secured_ = tls_->continueHandshake();
    } catch (const StreamError& error) {
      refuseHandshake(error);
      return Input::ended;
    }
    if (!secured_) return Input::waiting;
  }
  try {
    // A peer that hung up is read to its end: no further event will come.
    if (!drained_) {
      stream->readAvailable();
      // A full buffer or a hung-up peer leaves drained_ false, so the next call reads again.
      drained_ = !stream->bufferFull() && !hungUp_;
    }
  } catch (const StreamError& error) {
    logMsg(kDebug, "request_rec::answer", "Connection from %s ended: %s", clientAddress.c_str(), error.what());
    return Input::ended;
  }
  // A full buffer counts as ready so that the parser gets to refuse input it cannot hold.
  if (headBuffered() || stream->bufferFull()) return Input::ready;
  if (stream->eof()) return hasBufferedInput() ? Input::ready : Input::ended;
  return Input::waiting;
}

bool client_thread::serveBuffered() {
  do {
    if (!answer()) return false;
    reset();
  } while (headBuffered());
  return true;
}

void client_thread::expire() {
  if (!secured_) {
    refuseHandshake(StreamError("SSL Handshake Failed"));
    return;
  }
  if (hasBufferedInput()) {
    // The head deadline is set to now before answer(), so a head that has begun is handled as out
    // of time.
    setHeadDeadline(std::chrono::steady_clock::now());
    answer();
  }
  closeConnection();
}

bool client_thread::completeHandshake() {
  if (secured_) return true;
  try {
    tls_->handshake(static_cast<int>(context->timeLimits.handshake.count()));
    secured_ = true;
  } catch (const StreamError& error) {
    refuseHandshake(error);
  }
  return secured_;
}

void client_thread::refuseHandshake(const StreamError& error) {
  logMsg(kDebug, "client_thread::execute", "TLS handshake with %s failed (%s): answered 403 SSL Required",
         clientAddress.c_str(), error.what());
  // Written raw, outside TLS, since the client spoke plain text.
  tls_->writeRaw(kSslRequired);
  closeConnection();
}

}  // namespace qrl
