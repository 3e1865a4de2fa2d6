#include "httpserver/ConnectionLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "httpserver/ClientThread.h"
#include "logging/Logger.h"
#include "platform/Thread.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "ConnectionLoop";
// Longest wait for events while connections are open: connections added
// meanwhile are listed, and their deadlines noticed, at this pace.
constexpr std::chrono::milliseconds kListPace{250};
// Looks without a request in progress before the watchdog sleeps until one begins.
constexpr int kQuietTicks = 30;

}  // namespace

struct ConnectionLoop::Member {
  std::unique_ptr<client_thread> connection;
  Clock::time_point deadline;
  std::size_t index = 0;     // in the set's members, once listed
  bool headStarted = true;   // the deadline is a head's, not the idle limit
  bool busy = false;         // being answered by a thread that lost the set
};

struct ConnectionLoop::EventSet {
  // state: the number of the last request begun, times kStep, with these flags.
  static constexpr std::uint64_t kBusy = 1;   // a request is being answered
  static constexpr std::uint64_t kTaken = 2;  // ... and the set went to another thread
  static constexpr std::uint64_t kStep = 4;

  EventSet(int pollHandle, int wakeHandle) : poll(pollHandle), wake(wakeHandle) {}
  ~EventSet() {
    for (Member* member : members) delete member;
    for (Member* member : newcomers) delete member;
    for (auto& [member, open] : handedBack) delete member;
    ::close(wake);
    ::close(poll);
  }
  void wakeOwner() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
  }

  const int poll;
  const int wake;  // an eventfd in the set (event data nullptr)
  std::atomic<std::uint64_t> state{0};
  std::uint64_t lastSeen = 0;                // the watchdog's last look
  std::atomic<std::size_t> connections{0};   // every member, listed or not
  std::atomic<bool> ended{false};            // every connection closed after the stop

  std::mutex arrivalLock;
  std::vector<Member*> newcomers;                    // added, not yet listed (arrivalLock)
  std::vector<std::pair<Member*, bool>> handedBack;  // member, still open (arrivalLock)
  std::atomic<bool> hasNewcomers{false};
  std::atomic<bool> hasHandedBack{false};

  // The owner's alone.
  std::vector<Member*> members;
  Clock::time_point nextExpiry = Clock::time_point::max();
};

class ConnectionLoop::Worker : public Thread {
 public:
  Worker(std::shared_ptr<ConnectionLoop> owner, EventSet* set, bool watchdog)
      : Thread(kStackSize), owner_(std::move(owner)), set_(set), watchdog_(watchdog) {}

 protected:
  void execute() override {
    if (watchdog_) {
      owner_->watch();
    } else {
      owner_->work(set_);
    }
    owner_->threads_.fetch_sub(1);
  }

 private:
  std::shared_ptr<ConnectionLoop> owner_;
  EventSet* set_;
  bool watchdog_;
};

ConnectionLoop::ConnectionLoop(const ClientTimeLimits& limits, std::chrono::milliseconds idleLimit)
    : limits_(limits), idleLimit_(idleLimit) {}

ConnectionLoop::~ConnectionLoop() = default;

std::shared_ptr<ConnectionLoop> ConnectionLoop::create(std::size_t sets, const ClientTimeLimits& limits,
                                                       std::chrono::milliseconds idleLimit) {
  std::shared_ptr<ConnectionLoop> loop(new ConnectionLoop(limits, idleLimit));
  for (std::size_t i = 0; i < std::max<std::size_t>(sets, 1); ++i) {
    const int pollHandle = ::epoll_create1(EPOLL_CLOEXEC);
    const int wakeHandle = pollHandle < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (wakeHandle < 0 || ::epoll_ctl(pollHandle, EPOLL_CTL_ADD, wakeHandle, &event) != 0) {
      if (wakeHandle >= 0) ::close(wakeHandle);
      if (pollHandle >= 0) ::close(pollHandle);
      return nullptr;
    }
    loop->sets_.push_back(std::make_unique<EventSet>(pollHandle, wakeHandle));
  }
  for (auto& set : loop->sets_) {
    if (!loop->startThread(set.get(), false)) {
      loop->stop();
      return nullptr;
    }
  }
  if (!loop->startThread(nullptr, true)) {
    loop->stop();
    return nullptr;
  }
  return loop;
}

bool ConnectionLoop::startThread(EventSet* set, bool watchdog) {
  threads_.fetch_add(1);
  // A started worker deletes itself when it ends (or at once, when it cannot be started).
  if ((new Worker(shared_from_this(), set, watchdog))->startDetached()) return true;
  threads_.fetch_sub(1);
  return false;
}

bool ConnectionLoop::add(std::unique_ptr<client_thread>& connection) {
  if (stopping_.load()) return false;
  EventSet& set = *sets_[nextSet_.fetch_add(1, std::memory_order_relaxed) % sets_.size()];
  const auto limit = connection->secured() ? limits_.header : limits_.handshake;
  auto member = std::make_unique<Member>(Member{std::move(connection), Clock::now() + limit});
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.ptr = member.get();
  const bool wasEmpty = set.connections.fetch_add(1) == 0;
  {
    // The owner lists newcomers, under this lock, before it looks at the
    // events of a batch: listed and watched at once, a connection is never
    // served (and closed) before it is watched, nor reported unlisted.
    std::lock_guard guard(set.arrivalLock);
    set.hasNewcomers.store(true, std::memory_order_release);
    if (::epoll_ctl(set.poll, EPOLL_CTL_ADD, member->connection->socketHandle(), &event) == 0) {
      set.newcomers.push_back(member.release());
    }
  }
  if (member) {
    set.connections.fetch_sub(1);
    connection = std::move(member->connection);
    return false;
  }
  // An owner without connections waits for events without a time limit.
  if (wasEmpty) set.wakeOwner();
  return true;
}

void ConnectionLoop::stop() {
  stopping_.store(true);
  for (auto& set : sets_) set->wakeOwner();
  {
    std::lock_guard guard(watchLock_);
    watchdogAsleep_.store(false);
  }
  watchWake_.notify_all();
  {
    std::lock_guard guard(spareLock_);  // a spare checks stopping_ under this lock before it waits
  }
  spareWanted_.notify_all();
}

void ConnectionLoop::work(EventSet* set) {
  // A thread started for a set whose owner is stuck finds it handed over.
  if (set == nullptr) set = nextSet();
  while (set != nullptr) {
    if (resume(*set) && drive(*set)) set->ended.store(true);
    set = nextSet();
  }
}

bool ConnectionLoop::drive(EventSet& set) {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  for (;;) {
    if (stopping_.load()) {
      closeWaiting(set);
      if (set.connections.load() == 0) return true;
    }
    int waitMs = -1;
    if (set.connections.load() > 0) {
      const auto left = set.nextExpiry == Clock::time_point::max()
                            ? kListPace
                            : std::chrono::ceil<std::chrono::milliseconds>(set.nextExpiry - Clock::now());
      waitMs = static_cast<int>(std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0), kListPace)
                                    .count());
    }
    const int count = ::epoll_wait(set.poll, events, kBatch, waitMs);
    const auto now = Clock::now();
    adoptNewcomers(set);
    for (int i = 0; i < count; ++i) {
      auto* member = static_cast<Member*>(events[i].data.ptr);
      if (member == nullptr) {
        std::uint64_t drained = 0;
        [[maybe_unused]] const auto read = ::read(set.wake, &drained, sizeof drained);
        continue;
      }
      if (member->busy) continue;  // its thread looks for more input when it hands it back
      member->connection->markReadable((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
      if (!serve(set, *member, now)) return false;
    }
    if (!takeHandedBack(set, now)) return false;
    if (now >= set.nextExpiry) expireLate(set, now);
  }
}

bool ConnectionLoop::serve(EventSet& set, Member& member, Clock::time_point now) {
  client_thread& connection = *member.connection;
  for (;;) {
    const bool wasSecured = connection.secured();
    switch (connection.receive()) {
      case client_thread::Input::ended:
        closeMember(set, member);
        return true;
      case client_thread::Input::waiting:
        if (!wasSecured && connection.secured()) {
          setDeadline(set, member, now + limits_.header);  // the first head counts from the handshake's end
        } else if (!member.headStarted && connection.hasBufferedInput()) {
          member.headStarted = true;
          setDeadline(set, member, now + limits_.header);
        }
        return true;
      case client_thread::Input::ready:
        break;
    }
    member.busy = true;
    const std::uint64_t state = beginRequest(set);
    const bool open = connection.serveBuffered();
    if (!endRequest(set, state)) {
      // The watchdog gave the set to another thread while this one was
      // answering: the connection goes back to the set's new owner.
      {
        std::lock_guard guard(set.arrivalLock);
        set.handedBack.emplace_back(&member, open);
        set.hasHandedBack.store(true, std::memory_order_release);
      }
      set.wakeOwner();
      return false;
    }
    member.busy = false;
    if (!open || stopping_.load()) {
      closeMember(set, member);
      return true;
    }
    member.headStarted = connection.hasBufferedInput();
    setDeadline(set, member, now + (member.headStarted ? limits_.header : idleLimit_));
  }
}

void ConnectionLoop::setDeadline(EventSet& set, Member& member, Clock::time_point deadline) {
  member.deadline = deadline;
  set.nextExpiry = std::min(set.nextExpiry, deadline);
}

bool ConnectionLoop::resume(EventSet& set) {
  // The thread that lost the set finds its request's number changed and
  // knows; the watchdog watches this thread from here.
  set.state.store(set.state.load() & ~(EventSet::kBusy | EventSet::kTaken));
  const auto now = Clock::now();
  adoptNewcomers(set);
  const std::vector<Member*> listed = set.members;  // serve() may close the one it serves
  for (Member* member : listed) {
    if (member->busy) continue;
    member->connection->markReadable();
    if (!serve(set, *member, now)) return false;
  }
  return takeHandedBack(set, now);
}

void ConnectionLoop::adoptNewcomers(EventSet& set) {
  if (!set.hasNewcomers.load(std::memory_order_acquire)) return;
  std::lock_guard guard(set.arrivalLock);
  for (Member* member : set.newcomers) {
    member->index = set.members.size();
    set.members.push_back(member);
    set.nextExpiry = std::min(set.nextExpiry, member->deadline);
  }
  set.newcomers.clear();
  set.hasNewcomers.store(false, std::memory_order_relaxed);
}

bool ConnectionLoop::takeHandedBack(EventSet& set, Clock::time_point now) {
  if (!set.hasHandedBack.load(std::memory_order_acquire)) return true;
  std::vector<std::pair<Member*, bool>> returned;
  {
    std::lock_guard guard(set.arrivalLock);
    returned.swap(set.handedBack);
    set.hasHandedBack.store(false, std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < returned.size(); ++i) {
    auto [member, open] = returned[i];
    member->busy = false;
    if (!open || stopping_.load()) {
      closeMember(set, *member);
      continue;
    }
    // Events that came while it was away went unnoticed.
    member->connection->markReadable();
    member->headStarted = member->connection->hasBufferedInput();
    setDeadline(set, *member, now + (member->headStarted ? limits_.header : idleLimit_));
    if (!serve(set, *member, now)) {
      // This thread lost the set in turn: the next owner takes the rest.
      std::lock_guard guard(set.arrivalLock);
      set.handedBack.insert(set.handedBack.end(), returned.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            returned.end());
      if (!set.handedBack.empty()) set.hasHandedBack.store(true, std::memory_order_release);
      return false;
    }
  }
  return true;
}

void ConnectionLoop::expireLate(EventSet& set, Clock::time_point now) {
  auto next = Clock::time_point::max();
  for (std::size_t i = 0; i < set.members.size();) {
    Member* member = set.members[i];
    if (!member->busy && member->deadline <= now) {
      member->connection->expire();
      closeMember(set, *member);  // moves the last member to index i
      continue;
    }
    if (!member->busy) next = std::min(next, member->deadline);
    ++i;
  }
  set.nextExpiry = next;
}

void ConnectionLoop::closeMember(EventSet& set, Member& member) {
  if (member.index < set.members.size() && set.members[member.index] == &member) {
    Member* last = set.members.back();
    last->index = member.index;
    set.members[member.index] = last;
    set.members.pop_back();
  }
  delete &member;  // closes the connection
  set.connections.fetch_sub(1);
}

void ConnectionLoop::closeWaiting(EventSet& set) {
  adoptNewcomers(set);
  for (std::size_t i = 0; i < set.members.size();) {
    Member* member = set.members[i];
    if (member->busy) {
      ++i;
    } else {
      closeMember(set, *member);
    }
  }
  takeHandedBack(set, Clock::now());
}

ConnectionLoop::EventSet* ConnectionLoop::nextSet() {
  std::unique_lock guard(spareLock_);
  ++spares_;
  spareWanted_.wait_for(guard, kIdleKeep, [this] { return !handed_.empty() || stopping_.load(); });
  --spares_;
  if (handed_.empty()) return nullptr;
  EventSet* set = handed_.front();
  handed_.pop_front();
  return set;
}

void ConnectionLoop::handOver(EventSet& set) {
  {
    std::lock_guard guard(spareLock_);
    handed_.push_back(&set);
    if (spares_ >= handed_.size()) {
      spareWanted_.notify_one();
      return;
    }
  }
  // No spare waits: a new one takes the set. Should none start, the thread
  // that lost the set takes it back when its request ends.
  if (!startThread(nullptr, false)) {
    logMsg(kError, kOrigin, "Could not start a thread for connections while another one is busy");
  }
}

std::uint64_t ConnectionLoop::beginRequest(EventSet& set) {
  const std::uint64_t state = (set.state.load(std::memory_order_relaxed) | EventSet::kBusy) + EventSet::kStep;
  // Either the watchdog sees this request, or this thread sees it asleep
  // (both sides store, then load, sequentially consistent).
  set.state.store(state);
  if (watchdogAsleep_.load()) {
    {
      std::lock_guard guard(watchLock_);
      watchdogAsleep_.store(false);
    }
    watchWake_.notify_one();
  }
  return state;
}

bool ConnectionLoop::endRequest(EventSet& set, std::uint64_t state) {
  return set.state.compare_exchange_strong(state, state & ~EventSet::kBusy);
}

void ConnectionLoop::watch() {
  std::unique_lock guard(watchLock_);
  int quiet = 0;
  const auto anyBusy = [this] {
    return std::any_of(sets_.begin(), sets_.end(),
                       [](const auto& set) { return (set->state.load() & EventSet::kBusy) != 0; });
  };
  for (;;) {
    bool busy = false;
    bool allEnded = true;
    for (auto& set : sets_) {
      allEnded = allEnded && set->ended.load();
      std::uint64_t state = set->state.load();
      if ((state & (EventSet::kBusy | EventSet::kTaken)) == EventSet::kBusy) {
        busy = true;
        // The same request as at the last look: its thread is stuck in it.
        if (state == set->lastSeen && set->state.compare_exchange_strong(state, state | EventSet::kTaken)) {
          guard.unlock();
          handOver(*set);
          guard.lock();
        }
      }
      set->lastSeen = state;
    }
    if (stopping_.load() && allEnded) return;
    quiet = busy ? 0 : quiet + 1;
    if (quiet >= kQuietTicks && !stopping_.load()) {
      watchdogAsleep_.store(true);
      if (!anyBusy()) watchWake_.wait(guard, [this] { return !watchdogAsleep_.load() || stopping_.load(); });
      watchdogAsleep_.store(false);
      quiet = 0;
      continue;
    }
    watchWake_.wait_for(guard, kTick);
  }
}

}  // namespace qrl
