// BlockingQueue: a bounded queue for many producers and one consumer.
//
// Items live in a ring of slots that keep their storage from one use to the
// next: pushWith() fills a slot in place and consumeAll() reads it in place,
// so a steady stream of items allocates nothing. A producer waits without
// limit while the queue is full: nothing is ever dropped for lack of room.
// The ring is lock-free (a sequence number per slot), so producers posting at
// the same moment do not serialise on a mutex; the mutex is only taken to put
// a thread to sleep or wake it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qrl {

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity), slots_(new Slot[capacity]) {
    for (std::size_t i = 0; i < capacity_; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
  }

  // Fills a free slot with fill(T&), waiting while the queue is full.
  template <typename Fill>
  void pushWith(Fill&& fill) {
    for (int attempt = 0; !tryPush(fill); ++attempt) {
      if (attempt < 16) {
        std::this_thread::yield();
        continue;
      }
      std::unique_lock lock(sleepMutex_);
      producersWaiting_.fetch_add(1, std::memory_order_seq_cst);
      // The timed wait bounds the cost of a wake-up that raced with the check.
      notFull_.wait_for(lock, std::chrono::milliseconds(1), [this] { return !isFull(); });
      producersWaiting_.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (consumerSleeping_.load(std::memory_order_seq_cst)) {
      std::lock_guard lock(sleepMutex_);
      notEmpty_.notify_one();
    }
  }

  void push(T item) {
    pushWith([&item](T& slot) { slot = std::move(item); });
  }

  // Calls consume(T&) for the queued items in order (at most a capacity's
  // worth), waiting up to `timeout` for the first one. An item's slot is
  // reused once consume returns. Returns false when the time ran out with
  // nothing queued. Only one thread may consume.
  template <typename Consume>
  bool consumeAll(Consume&& consume, std::chrono::milliseconds timeout) {
    if (!consumeAvailable(consume)) {
      std::unique_lock lock(sleepMutex_);
      consumerSleeping_.store(true, std::memory_order_seq_cst);
      notEmpty_.wait_for(lock, timeout, [this] { return !isEmpty(); });
      consumerSleeping_.store(false, std::memory_order_seq_cst);
      lock.unlock();
      if (!consumeAvailable(consume)) return false;
    }
    if (producersWaiting_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard lock(sleepMutex_);
      notFull_.notify_all();
    }
    return true;
  }

 private:
  struct Slot {
    std::atomic<std::uint64_t> sequence;
    T item;
  };

  template <typename Fill>
  bool tryPush(Fill& fill) {
    std::uint64_t position = enqueuePosition_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[position % capacity_];
      const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
      const auto difference = static_cast<std::int64_t>(sequence - position);
      if (difference == 0) {
        if (enqueuePosition_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          fill(slot.item);
          slot.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (difference < 0) {
        return false;  // full
      } else {
        position = enqueuePosition_.load(std::memory_order_relaxed);
      }
    }
  }

  // Only the single consumer dequeues, so no compare-and-swap is needed.
  template <typename Consume>
  bool consumeAvailable(Consume& consume) {
    bool any = false;
    for (std::size_t taken = 0; taken < capacity_; ++taken) {
      const std::uint64_t position = dequeuePosition_.load(std::memory_order_relaxed);
      Slot& slot = slots_[position % capacity_];
      if (slot.sequence.load(std::memory_order_acquire) != position + 1) return any;
      consume(slot.item);
      dequeuePosition_.store(position + 1, std::memory_order_release);
      slot.sequence.store(position + capacity_, std::memory_order_release);
      any = true;
    }
    return any;
  }

  bool isEmpty() const {
    const std::uint64_t position = dequeuePosition_.load(std::memory_order_acquire);
    return slots_[position % capacity_].sequence.load(std::memory_order_acquire) != position + 1;
  }
  bool isFull() const {
    const std::uint64_t position = enqueuePosition_.load(std::memory_order_acquire);
    return slots_[position % capacity_].sequence.load(std::memory_order_acquire) != position;
  }

  const std::size_t capacity_;
  const std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> enqueuePosition_{0};
  alignas(64) std::atomic<std::uint64_t> dequeuePosition_{0};
  alignas(64) std::atomic<int> producersWaiting_{0};
  std::atomic<bool> consumerSleeping_{false};
  std::mutex sleepMutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
};

}  // namespace qrl
