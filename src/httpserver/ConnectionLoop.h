// ConnectionLoop: plain connections served by a few threads woken by
// readiness events (epoll).
//
// A connection waiting for its next request holds no thread: it sits in one
// epoll set, armed for one event (EPOLLONESHOT), with the moment it must be
// closed if nothing arrives. The workers take turns: one at a time (the
// leader) waits in epoll_wait and closes the connections whose time ran out;
// the others serve ready connections. A worker that takes a connection
// answers every request that has arrived on it, then arms it again.
//
// A request may block its worker for long (a callback that sleeps or waits
// for a lock), so whenever a worker takes a connection while nobody else is
// waiting for events or ready connections are left over, one spare worker is
// woken or started, up to `maxWorkers`. Spare workers that find nothing to do
// for kIdleKeep end.
//
// The workers hold the loop (shared_ptr), and the loop holds the connections
// until they close, so it lives until the last one has ended. stopIdle()
// lets the workers end as soon as no connection is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace qrl {

class client_thread;

class ConnectionLoop : public std::enable_shared_from_this<ConnectionLoop> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kIdleKeep{10};
  static constexpr std::size_t kStackSize = 1024 * 1024;

  // Nothing when the system refuses an epoll set.
  static std::shared_ptr<ConnectionLoop> create(std::size_t maxWorkers);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Takes over `connection`, which has begun (client_thread::begin) and is
  // closed unserved when its first request has not started by `deadline`.
  // False when the connection could not be watched: it is handed back.
  bool add(std::unique_ptr<client_thread>& connection, Clock::time_point deadline);
  void stopIdle();
  // Connections watched or being served.
  std::size_t connectionCount() const;
  // Threads of the loop alive.
  std::size_t workerCount() const;

 private:
  struct Entry;
  using Timers = std::multimap<Clock::time_point, Entry*>;
  class Worker;

  ConnectionLoop(int pollHandle, int wakeHandle, std::size_t maxWorkers);
  void work();
  // Waits for events as the leader; false when nothing happened for kIdleKeep.
  bool lead(std::unique_lock<std::mutex>& guard);
  void serve(Entry* entry);
  // Arms `entry` for its next event until `deadline` (lock_ held).
  bool arm(Entry* entry, Clock::time_point deadline, int operation);
  // Wakes or starts a worker to lead or to take a ready connection, unless
  // one is already starting (lock_ held). Waking is by condition: a woken
  // worker that finds nothing left to do waits on.
  void ensureSpare();
  void closeEntry(Entry* entry);

  const int pollHandle_;
  const int wakeHandle_;  // an eventfd in the epoll set that wakes the leader
  const std::size_t maxWorkers_;

  mutable std::mutex lock_;
  std::condition_variable spareWanted_;
  // The rest is guarded by lock_.
  std::deque<Entry*> ready_;
  Timers timers_;                      // the armed connections by closing time
  Clock::time_point leaderWakes_{};    // when the leader's wait ends by itself
  std::size_t connections_ = 0;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;               // workers waiting to be needed
  std::size_t starting_ = 0;           // workers started and not yet at work
  bool leading_ = false;
  bool stopping_ = false;
};

}  // namespace qrl
