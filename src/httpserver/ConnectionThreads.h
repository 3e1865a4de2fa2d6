// ConnectionThreads: the threads that serve a server's connections.
//
// Every accepted connection runs on a thread of its own. A thread that has
// finished with its connection waits up to kIdleKeep for the next one before
// it ends, so a busy server does not create a thread per connection (thread
// creation costs more than answering a short request). run() hands a
// connection to a waiting thread or starts a new one.
//
// The threads hold the object (shared_ptr), so it lives until the last one
// has ended. stopIdle() ends the waiting threads at once and lets each busy
// one end after its connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace qrl {

class client_thread;

class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  static constexpr std::chrono::seconds kIdleKeep{10};
  static constexpr std::size_t kStackSize = 1024 * 1024;

  static std::shared_ptr<ConnectionThreads> create() { return std::shared_ptr<ConnectionThreads>(new ConnectionThreads); }
  ~ConnectionThreads();

  // Runs `connection` (which deletes itself at its end). False when no
  // thread could be started: the connection is deleted unserved.
  bool run(std::unique_ptr<client_thread> connection);
  void stopIdle();
  std::size_t idleCount() const;

 private:
  class Worker;
  ConnectionThreads();
  // Waits for the next connection; nothing when the thread is to end.
  std::unique_ptr<client_thread> next();

  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<std::unique_ptr<client_thread>> waiting_;  // guarded by lock_
  std::size_t idle_ = 0;                                // guarded by lock_
  bool stopping_ = false;                               // guarded by lock_
};

}  // namespace qrl
