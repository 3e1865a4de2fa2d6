// ConnectionLoop: connections (plain and TLS) served by a few threads woken
// by readiness events (epoll), so that a busy server answers many ready
// connections per wake-up and a connection waiting for its next request
// holds no thread.
//
// The connections are spread over a few event sets (one per processor).
// Each set is driven by one thread at a time, its owner: it waits for
// readiness, runs TLS handshakes and reads what has arrived without
// waiting, and answers every request whose head is in on its own stack.
//
// A request may block its thread: a callback that sleeps, waits for a lock
// or a peer, or runs long. A watchdog looks at the owners every kTick; an
// owner found in the same request at two looks loses its set to a spare
// thread (started when none waits), finishes that request alone and hands
// the connection back. So a blocking request stalls the other connections
// of its set for about two ticks at most, and the fast path costs no
// wake-up and no lock.
//
// A connection is closed when its TLS handshake is late (timeLimits.handshake
// from its start), when a request head is late (timeLimits.header, counted
// from the connection's start, or the handshake's end, for its first request
// and from the first byte for a later one) or when no request begins within
// the idle limit; a late partial head is answered as an aborted request, as
// on a connection thread, and a late handshake with "403 SSL Required".
//
// Threads hold the loop (shared_ptr); the loop holds its connections until
// they close. stop() closes every waiting connection at once; the threads
// end once the requests in progress have been answered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "httpserver/ServerContext.h"

namespace qrl {

class client_thread;

class ConnectionLoop : public std::enable_shared_from_this<ConnectionLoop> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTick{3};
  static constexpr std::chrono::seconds kIdleKeep{10};
  static constexpr std::size_t kStackSize = 1024 * 1024;

  // `sets` event sets (at least one); kept-alive connections close after
  // `idleLimit` without a request. Nothing when the system refuses an event
  // set or a thread.
  static std::shared_ptr<ConnectionLoop> create(std::size_t sets, const ClientTimeLimits& limits,
                                                std::chrono::milliseconds idleLimit);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Takes over `connection`, which has begun (client_thread::begin). False
  // after stop() or when the connection cannot be watched: it is left in
  // `connection`.
  bool add(std::unique_ptr<client_thread>& connection);
  void stop();
  // Threads of the loop alive (owners, spares and the watchdog).
  std::size_t threadCount() const { return threads_.load(); }

 private:
  struct Member;
  struct EventSet;
  class Worker;

  ConnectionLoop(const ClientTimeLimits& limits, std::chrono::milliseconds idleLimit);
  bool startThread(EventSet* set, bool watchdog);
  void work(EventSet* set);
  // Drives `set` until this thread loses it (false) or the set ends at the
  // stop (true).
  bool drive(EventSet& set);
  // Serves `member` as far as it can without waiting for its peer; false
  // when this thread lost the set meanwhile.
  bool serve(EventSet& set, Member& member, Clock::time_point now);
  // What a thread does on taking over `set`: takes arrivals and looks at
  // every connection, since the events its last owner had taken are lost.
  bool resume(EventSet& set);
  // Serves the connections handed back by threads that lost the set.
  bool takeHandedBack(EventSet& set, Clock::time_point now);
  // Lists the connections added since the last call.
  void adoptNewcomers(EventSet& set);
  void setDeadline(EventSet& set, Member& member, Clock::time_point deadline);
  // Closes the connections whose deadline has passed.
  void expireLate(EventSet& set, Clock::time_point now);
  void closeMember(EventSet& set, Member& member);
  void closeWaiting(EventSet& set);
  // Waits to be handed a set whose owner is stuck; nothing when not needed.
  EventSet* nextSet();
  void watch();
  void handOver(EventSet& set);
  std::uint64_t beginRequest(EventSet& set);
  bool endRequest(EventSet& set, std::uint64_t state);

  const ClientTimeLimits limits_;
  const std::chrono::milliseconds idleLimit_;
  std::vector<std::unique_ptr<EventSet>> sets_;
  std::atomic<std::size_t> nextSet_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> threads_{0};

  std::mutex spareLock_;
  std::condition_variable spareWanted_;
  std::deque<EventSet*> handed_;  // sets waiting for a spare (spareLock_)
  std::size_t spares_ = 0;        // threads waiting in nextSet() (spareLock_)

  std::mutex watchLock_;
  std::condition_variable watchWake_;
  std::atomic<bool> watchdogAsleep_{false};
};

}  // namespace qrl
