#include "httpserver/ConnectionLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "httpserver/ClientThread.h"
#include "platform/Thread.h"

namespace qrl {

struct ConnectionLoop::Entry {
  std::unique_ptr<client_thread> connection;
  int handle;
  Timers::iterator timer{};
  bool armed = false;  // in timers_ and waiting for its event
};

class ConnectionLoop::Worker : public Thread {
 public:
  explicit Worker(std::shared_ptr<ConnectionLoop> owner) : Thread(kStackSize), owner_(std::move(owner)) {}

 protected:
  void execute() override { owner_->work(); }

 private:
  std::shared_ptr<ConnectionLoop> owner_;
};

std::shared_ptr<ConnectionLoop> ConnectionLoop::create(std::size_t maxWorkers) {
  const int pollHandle = ::epoll_create1(EPOLL_CLOEXEC);
  if (pollHandle < 0) return nullptr;
  const int wakeHandle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (wakeHandle < 0 || ::epoll_ctl(pollHandle, EPOLL_CTL_ADD, wakeHandle, &event) != 0) {
    if (wakeHandle >= 0) ::close(wakeHandle);
    ::close(pollHandle);
    return nullptr;
  }
  return std::shared_ptr<ConnectionLoop>(new ConnectionLoop(pollHandle, wakeHandle, maxWorkers));
}

ConnectionLoop::ConnectionLoop(int pollHandle, int wakeHandle, std::size_t maxWorkers)
    : pollHandle_(pollHandle), wakeHandle_(wakeHandle), maxWorkers_(maxWorkers > 0 ? maxWorkers : 1) {}

ConnectionLoop::~ConnectionLoop() {
  ::close(wakeHandle_);
  ::close(pollHandle_);
}

bool ConnectionLoop::add(std::unique_ptr<client_thread>& connection, Clock::time_point deadline) {
  auto entry = std::make_unique<Entry>(Entry{nullptr, connection->handle()});
  std::lock_guard guard(lock_);
  if (!arm(entry.get(), deadline, EPOLL_CTL_ADD)) return false;
  entry->connection = std::move(connection);
  ++connections_;
  if (!leading_) ensureSpare();
  entry.release();  // owned by the loop until it closes (closeEntry)
  return true;
}

bool ConnectionLoop::arm(Entry* entry, Clock::time_point deadline, int operation) {
  entry->timer = timers_.emplace(deadline, entry);
  entry->armed = true;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = entry;
  if (::epoll_ctl(pollHandle_, operation, entry->handle, &event) != 0) {
    timers_.erase(entry->timer);
    entry->armed = false;
    return false;
  }
  // A leader waiting past this deadline must wake to close the connection.
  if (leading_ && deadline < leaderWakes_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeHandle_, &one, sizeof one);
  }
  return true;
}

void ConnectionLoop::ensureSpare() {
  if (idle_ > 0) {
    spareWanted_.notify_one();
  } else if (starting_ == 0 && workers_ < maxWorkers_) {
    // A started worker deletes itself when it ends (or at once, when it
    // cannot be started).
    auto worker = std::make_unique<Worker>(shared_from_this());
    ++workers_;
    ++starting_;
    if (!worker.release()->startDetached()) {
      --workers_;
      --starting_;
    }
  }
  // Else a worker is on its way, or every worker is busy and the first to
  // finish takes what is waiting.
}

void ConnectionLoop::work() {
  std::unique_lock guard(lock_);
  --starting_;
  const auto needed = [this] { return !ready_.empty() || !leading_ || stopping_; };
  for (;;) {
    if (!ready_.empty()) {
      Entry* entry = ready_.front();
      ready_.pop_front();
      if (!ready_.empty() || !leading_) ensureSpare();
      guard.unlock();
      serve(entry);
      guard.lock();
      continue;
    }
    if (!leading_) {
      if (stopping_ && connections_ == 0) break;
      if (!lead(guard) && connections_ == 0 && ready_.empty()) break;
      continue;
    }
    if (stopping_) break;  // another worker leads until the last connection ends
    ++idle_;
    const bool wanted = spareWanted_.wait_for(guard, kIdleKeep, needed);
    --idle_;
    if (!wanted) break;  // not needed for a while
  }
  --workers_;
}

bool ConnectionLoop::lead(std::unique_lock<std::mutex>& guard) {
  leading_ = true;
  auto wakes = Clock::now() + kIdleKeep;
  if (!timers_.empty() && timers_.begin()->first < wakes) wakes = timers_.begin()->first;
  leaderWakes_ = wakes;
  guard.unlock();

  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  const int waitMs = static_cast<int>(millisecondsUntil(wakes).count());
  const int count = ::epoll_wait(pollHandle_, events, kBatch, waitMs);

  guard.lock();
  for (int i = 0; i < count; ++i) {
    auto* entry = static_cast<Entry*>(events[i].data.ptr);
    if (entry == nullptr) {
      std::uint64_t drained = 0;
      [[maybe_unused]] const auto read = ::read(wakeHandle_, &drained, sizeof drained);
    } else if (entry->armed) {
      timers_.erase(entry->timer);
      entry->armed = false;
      ready_.push_back(entry);
    }
  }
  // Only the leader takes events, so a connection it disarms here cannot be
  // handed to anyone else.
  std::vector<Entry*> expired;
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Entry* entry = timers_.begin()->second;
    timers_.erase(timers_.begin());
    entry->armed = false;
    ::epoll_ctl(pollHandle_, EPOLL_CTL_DEL, entry->handle, nullptr);
    expired.push_back(entry);
  }
  leading_ = false;
  if (!expired.empty()) {
    guard.unlock();
    for (Entry* entry : expired) {
      entry->connection->expire();
      closeEntry(entry);
    }
    guard.lock();
  }
  return count != 0 || !expired.empty();
}

void ConnectionLoop::serve(Entry* entry) {
  if (!entry->connection->serveReady()) {
    closeEntry(entry);
    return;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(entry->connection->idleTimeout());
  {
    std::lock_guard guard(lock_);
    if (arm(entry, deadline, EPOLL_CTL_MOD)) return;
  }
  // The connection cannot be watched any more: it ends here.
  entry->connection->expire();
  closeEntry(entry);
}

void ConnectionLoop::closeEntry(Entry* entry) {
  delete entry;  // closes the connection if it is still open
  std::lock_guard guard(lock_);
  --connections_;
}

void ConnectionLoop::stopIdle() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  spareWanted_.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeHandle_, &one, sizeof one);
}

std::size_t ConnectionLoop::connectionCount() const {
  std::lock_guard guard(lock_);
  return connections_;
}

std::size_t ConnectionLoop::workerCount() const {
  std::lock_guard guard(lock_);
  return workers_;
}

}  // namespace qrl
