// thread_list: the connection threads of a server whose connections are
// open, in a fixed number of slots (twice the server's client limit, sized
// once when the server starts). A thread leaves its slot before its
// connection closes, and the accept thread never lets more connections be
// open than there are slots, so a thread always finds a free one.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <mutex>
#include <vector>

namespace qrl {

class client_thread;

class thread_list {
 public:
  void resize(std::size_t slots) {
    std::lock_guard guard(lock_);
    assert(slots_.empty() && "a thread list is sized once");
    slots_.assign(slots, nullptr);
  }
  void add(client_thread* thread) {
    std::lock_guard guard(lock_);
    const auto free = std::find(slots_.begin(), slots_.end(), nullptr);
    assert(free != slots_.end() && "more connection threads than slots");
    if (free != slots_.end()) *free = thread;
  }
  void remove(client_thread* thread) {
    std::lock_guard guard(lock_);
    const auto slot = std::find(slots_.begin(), slots_.end(), thread);
    assert(slot != slots_.end() && "a connection thread missing from its list");
    if (slot != slots_.end()) *slot = nullptr;
  }
  std::size_t count() const {
    std::lock_guard guard(lock_);
    return slots_.size() - static_cast<std::size_t>(std::count(slots_.begin(), slots_.end(), nullptr));
  }

 private:
  mutable std::mutex lock_;
  std::vector<client_thread*> slots_;
};

}  // namespace qrl
