// ServerContext: what the connections of an HTTP server share with it.
//
// The settings, the user map, the guard and the handler registry are filled
// in before the server runs and only read afterwards. The counters change
// atomically. The server and every connection thread hold the context, so
// it outlives a server that stopped before all its connections ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "httpserver/ConnectionThreads.h"
#include "httpserver/HandlerRegistry.h"
#include "httpserver/RequestCounts.h"
#include "httpserver/RequestGuard.h"
#include "httpserver/ThreadList.h"
#include "platform/DateTime.h"
#include "platform/KeyedTextList.h"

namespace qrl {

// How long a connection may keep its place without sending what it owes.
// The TLS handshake must complete within `handshake`; the head of a request
// must arrive within `header`, counted for the first request of a connection
// from its start and for a later one from its first byte (a kept-alive
// connection may wait HttpServer::kClientTimeout for it); a body must make
// progress at least every `body`. Otherwise the connection is closed.
struct ClientTimeLimits {
  static constexpr std::chrono::milliseconds kDefault{10000};
  std::chrono::milliseconds header = kDefault;
  std::chrono::milliseconds handshake = kDefault;
  std::chrono::milliseconds body = kDefault;
};

struct ServerContext {
  static constexpr std::uint64_t kDefaultMaxBodySize = 16 * 1024 * 1024;

  // The configured host; requests must name it in their Host header (any
  // letter case, with or without a port; for "localhost" 127.0.0.1 and
  // [::1] as well) unless the server listens on a wildcard address
  // (`bindAll`).
  std::string host;
  bool bindAll = false;
  // Connections speak TLS: the server's pages come from https:// origins.
  bool tls = false;
  // User name (case-insensitive) to password; absent: authentication off.
  std::optional<HeaderMap> users;
  // Paths of one segment ("health") answered without a login.
  std::set<std::string, std::less<>> publicPaths;
  std::unique_ptr<RequestGuard> guard;
  bool csrfEnabled = false;
  std::uint16_t csrfRotationMinutes = 10;
  HandlerRegistry handlers;
  // Requests announcing a larger body are refused with 413.
  std::uint64_t maxBodySize = kDefaultMaxBodySize;
  ClientTimeLimits timeLimits;

  // Connection threads alive; each takes the next serial number as its id
  // (the serial is also the request count of the status report).
  std::atomic<std::int32_t> activeClients{0};
  // Connections open, which the client limit counts: a connection stops
  // counting as it closes, before its peer can see that and connect again
  // (its thread may still be ending).
  std::atomic<std::int32_t> openConnections{0};
  std::atomic<std::uint32_t> clientSerial{0};
  std::atomic<DateTime> serverStartTime{0};
  RequestCounts requestCounts;
  thread_list threadList;
  std::shared_ptr<ConnectionThreads> threads = ConnectionThreads::create();

  bool isPublic(const std::vector<std::string>& segments) const {
    return segments.size() == 1 && publicPaths.contains(segments.front());
  }

  void clientStarted() {
    activeClients.fetch_add(1);
    openConnections.fetch_add(1);
  }
  void connectionClosed() { openConnections.fetch_sub(1); }
  void clientEnded() {
    if (activeClients.fetch_sub(1) == 1) {
      std::lock_guard hold(idleLock);
      idle.notify_all();
    }
  }
  // Waits until no connection thread is alive, at most `timeout`.
  template <typename Duration>
  bool waitIdle(Duration timeout) {
    std::unique_lock hold(idleLock);
    return idle.wait_for(hold, timeout, [this] { return activeClients.load() == 0; });
  }

 private:
  std::mutex idleLock;
  std::condition_variable idle;
};

}  // namespace qrl
