// BlockingQueue: a bounded multi-producer queue.
//
// push() waits without limit while the queue is full, so nothing is ever
// dropped for lack of room. popAll() hands the consumer every queued item at
// once, which keeps lock traffic low when many producers post small records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace qrl {

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity) {}

  void push(T item) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [this] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    const bool wake = consumerWaiting_;
    lock.unlock();
    if (wake) notEmpty_.notify_one();
  }

  // Moves every queued item to the back of `out`, waiting up to `timeout` for
  // the first one. Returns false when the time ran out with nothing queued.
  bool popAll(std::deque<T>& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (items_.empty()) {
      consumerWaiting_ = true;
      notEmpty_.wait_for(lock, timeout, [this] { return !items_.empty(); });
      consumerWaiting_ = false;
      if (items_.empty()) return false;
    }
    if (out.empty()) {
      out.swap(items_);
    } else {
      for (auto& item : items_) out.push_back(std::move(item));
      items_.clear();
    }
    lock.unlock();
    notFull_.notify_all();
    return true;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  bool consumerWaiting_ = false;
};

}  // namespace qrl
