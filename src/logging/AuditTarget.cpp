/*
 * Implements the two audit outputs: a file opened on the first record, or an HTTP collector
 * reached by a connect with a time-out and then written with a bounded send time. setTarget calls
 * close, picks the kind and builds the constant head of the POST once. publish formats each record
 * with auditJson; for HTTP it drains waiting responses first and reconnects when the socket was
 * lost. close returns the target to no output.
 */
#include "logging/AuditTarget.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/Directory.h"
#include "platform/Text.h"

namespace qrl {
namespace {

constexpr int kConnectTimeoutMillis = 5000;
constexpr int kSendTimeoutSeconds = 5;

// Connects with a time-out; -1 with `error` on failure.
int connectTcp(const std::string& host, int port, std::string& error) {
  // AF_UNSPEC lets IPv4 and IPv6 results be tried in getaddrinfo's order until one connects.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses); rc != 0) {
    error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return -1;
  }
  int connected = -1;
  // Set up front so the message still names host and port when every address fails without a
  // socket error.
  error = "cannot connect to " + host + ":" + service;
  for (addrinfo* address = addresses; address != nullptr && connected < 0; address = address->ai_next) {
    const int descriptor =
        ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (descriptor < 0) continue;
    // The socket is non-blocking, so connect returns EINPROGRESS; poll waits up to 5000 ms for
    // writability and SO_ERROR then tells whether the connection succeeded.
    bool ok = ::connect(descriptor, address->ai_addr, address->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd waiting{descriptor, POLLOUT, 0};
      int socketError = 0;
      socklen_t length = sizeof socketError;
      ok = ::poll(&waiting, 1, kConnectTimeoutMillis) == 1 &&
           ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &socketError, &length) == 0 && socketError == 0;
      // Each failing address appends its reason, so the error can list several.
      if (socketError != 0) error += std::string(": ") + std::strerror(socketError);
    }
    if (!ok) {
      ::close(descriptor);
      continue;
    }
    // From here on the socket blocks, with a bounded wait for each send.
    const timeval sendTimeout{kSendTimeoutSeconds, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    // The loop condition stops at the first connected address.
    connected = descriptor;
  }
  ::freeaddrinfo(addresses);
  return connected;
}

std::string auditJson(std::string_view level, std::string_view timestamp, std::string_view origin,
                      std::string_view content) {
  // Only the content is escaped; level, timestamp and origin are inserted as given.
  std::string json = "{\"level\":\"";
  json += level;
  json += "\",\"timestamp\":\"";
  json += timestamp;
  json += "\",\"origin\":\"";
  json += origin;
  json += "\",\"content\":\"";
  json += jsonEscape(content);
  json += "\"}";
  return json;
}

}  // namespace

AuditTarget::~AuditTarget() {
  close();
}

AuditTarget::HttpEndpoint AuditTarget::parseHttpTarget(std::string_view rest) {
  HttpEndpoint endpoint;
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // E.g. "logs:9000/in" gives host "logs", port 9000 and path "/in"; a port of 0 or one that does
  // not parse keeps 80.
  if (slash != std::string_view::npos) endpoint.path = rest.substr(slash);
  const std::size_t colon = authority.find(':');
  endpoint.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::optional<std::uint32_t> port = parseUint32(authority.substr(colon + 1));
    if (port && *port > 0 && *port <= 65535) endpoint.port = static_cast<int>(*port);
  }
  return endpoint;
}

AuditTarget::Change AuditTarget::setTarget(std::string_view target, std::string& error) {
  // A repeat of the current target returns Unchanged without reconnecting, whatever the earlier
  // attempt returned.
  if (target.empty() || target == target_) return Change::Unchanged;
  close();
  target_ = target;
  // Anything without "://" is a file path, e.g. "audit.log".
  if (target.find("://") == std::string_view::npos || target.starts_with("file://")) {
    if (target.starts_with("file://")) target.remove_prefix(7);
    filePath_ = fixPath(target, false);
    kind_ = Kind::File;
    return Change::Ready;
  }
  if (!target.starts_with("http://")) {
    error.clear();
    return Change::Failed;
  }
  endpoint_ = parseHttpTarget(target.substr(7));
  // On failure kind_ stays None from close while target_ already holds the new text.
  if (!connectCollector(error)) {
    std::printf("#### ERROR: logger::setLogStreamInfo Error: %s\n", error.c_str());
    std::fflush(stdout);
    return Change::Failed;
  }
  // The head ends at "content-length: " so that publish appends each record's length and the blank
  // line.
  requestHead_ = "POST " + endpoint_.path +
                 " HTTP/1.1\r\nAccept: */*\r\nUser-Agent: Corvantis Halvex\r\nHost: " + endpoint_.host +
                 "\r\ncontent-type: application/json\r\ncontent-length: ";
  kind_ = Kind::Http;
  return Change::Ready;
}

void AuditTarget::publish(std::string_view level, std::string_view timestamp, std::string_view origin,
                          std::string_view content, bool flush) {
  const std::string json = auditJson(level, timestamp, origin, content);
  if (kind_ == Kind::File) {
    // The first record replaces what an earlier run left in the file.
    if (file_ == nullptr && (file_ = std::fopen(filePath_.c_str(), "w")) == nullptr) return;
    std::fwrite(json.data(), 1, json.size(), file_);
    std::fwrite("\r\n", 1, 2, file_);
    if (flush) std::fflush(file_);
  } else if (kind_ == Kind::Http) {
    std::string error;
    if (socket_ < 0 && !connectCollector(error)) return;
    discardResponses();
    // Checked again because discardResponses closes the socket and may fail to reconnect.
    if (socket_ < 0) return;
    // The length counts the JSON plus its trailing CRLF, e.g. a 40-byte object gives
    // "content-length: 42".
    const std::string request = requestHead_ + std::to_string(json.size() + 2) + "\r\n\r\n" + json + "\r\n";
    // On a failed send the socket is dropped, and the next publish reconnects through
    // connectCollector.
    if (!sendAll(request)) {
      ::close(socket_);
      socket_ = -1;
    }
  }
}

void AuditTarget::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  // close also resets kind_, so publish writes nothing until setTarget succeeds again.
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  kind_ = Kind::None;
}

bool AuditTarget::connectCollector(std::string& error) {
  socket_ = connectTcp(endpoint_.host, endpoint_.port, error);
  return socket_ >= 0;
}

bool AuditTarget::sendAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; EINTR retries,
    // and zero or any other error fails.
    const ssize_t sent = ::send(socket_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void AuditTarget::discardResponses() {
  char sink[4096];
  for (;;) {
    // MSG_DONTWAIT keeps reading without blocking until nothing is waiting or the peer has closed.
    const ssize_t got = ::recv(socket_, sink, sizeof sink, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got == 0) {  // the collector closed the connection: start a new one
      std::string error;
      ::close(socket_);
      connectCollector(error);  // on failure socket_ is -1 and the record is lost
    }
    return;
  }
}

}  // namespace qrl
