/*
 * Runs each connection on a detached worker thread that is reused for later connections. run()
 * either queues the connection for a worker parked in next() or starts a new Worker, which holds
 * the object through a shared_ptr. Each worker runs its first connection, then asks next() for
 * another, and ends when next() returns nothing after kIdleKeep or after stopIdle().
 */
#include "httpserver/ConnectionThreads.h"

#include "httpserver/ClientThread.h"
#include "platform/Thread.h"

namespace qrl {

class ConnectionThreads::Worker : public Thread {
 public:
  Worker(std::shared_ptr<ConnectionThreads> owner, std::unique_ptr<client_thread> first)
      : Thread(kStackSize), owner_(std::move(owner)), first_(std::move(first)) {}

 protected:
  void execute() override {
    for (std::unique_ptr<client_thread> connection = std::move(first_); connection; connection = owner_->next()) {
      connection->run();
      connection.reset();  // the connection no longer counts while this thread waits
    }
  }

 private:
  std::shared_ptr<ConnectionThreads> owner_;
  std::unique_ptr<client_thread> first_;
};

ConnectionThreads::ConnectionThreads() = default;
ConnectionThreads::~ConnectionThreads() = default;

bool ConnectionThreads::run(std::unique_ptr<client_thread> connection) {
  {
    std::unique_lock guard(lock_);
    // Each queued connection already has one idle thread counted for it, so a new connection is
    // queued only if a spare is left; with idle_ 2 and two queued, a new thread starts.
    if (!stopping_ && idle_ > waiting_.size()) {
      waiting_.push_back(std::move(connection));
      guard.unlock();
      arrived_.notify_one();
      return true;
    }
  }
  // A started worker deletes itself when it ends (or at once, when it
  // cannot be started).
  auto worker = std::make_unique<Worker>(shared_from_this(), std::move(connection));
  // Ownership passes to the thread before the start, so a failed start does not delete it twice.
  return worker.release()->startDetached();
}

std::unique_ptr<client_thread> ConnectionThreads::next() {
  std::unique_lock guard(lock_);
  ++idle_;
  // After a stop, connections still queued are taken; only an empty queue ends the worker.
  arrived_.wait_for(guard, kIdleKeep, [this] { return !waiting_.empty() || stopping_; });
  --idle_;
  if (waiting_.empty()) return nullptr;
  std::unique_ptr<client_thread> connection = std::move(waiting_.front());
  waiting_.pop_front();
  return connection;
}

void ConnectionThreads::stopIdle() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  arrived_.notify_all();
}

std::size_t ConnectionThreads::idleCount() const {
  std::lock_guard guard(lock_);
  return idle_;
}

}  // namespace qrl
